// A speech backend for tests whose every answer, failure and delay is
// scripted, and which records the calls it receives, in memory and, line by
// line as they happen, in a journal (format in Journal.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/SpeechBackend.h"
#include "tests/support/Journal.h"

namespace sayro::testing {

// How a scripted asynchronous call answers. A call that never answers still
// appears in the journal.
struct Answer {
  enum class Timing { now, afterMilliseconds, never };
  Timing timing = Timing::now;
  int delayMilliseconds = 0;
  std::optional<platform::Error> failure;  // thrown instead of the result

  static Answer immediately() { return {}; }
  static Answer after(int milliseconds) { return {Timing::afterMilliseconds, milliseconds, std::nullopt}; }
  static Answer hang() { return {Timing::never, 0, std::nullopt}; }
  static Answer fail(std::string domain, std::int64_t code) {
    return {Timing::now, 0, platform::Error(std::move(domain), code, "scripted failure")};
  }
};

// One element a scripted module delivers, and when: once the analyzer has
// taken `afterInputs` inputs (0: right after start), or during finalization
// (then `afterInputs` is not looked at). Elements due at the same moment are
// delivered in script order; one whose moment never comes is never delivered.
struct ScriptedTranscription {
  std::string text;
  platform::CMTimeRange range;
  bool isFinal = false;
  std::int64_t afterInputs = 0;
  bool atFinalize = false;
};

struct ScriptedDetection {
  platform::CMTimeRange range;
  bool speechDetected = true;
  std::int64_t afterInputs = 0;
  bool atFinalize = false;
};

// How a module's result sequence ends once its elements are delivered.
struct SequenceEnd {
  std::optional<platform::Error> failure;  // ends with this error instead of normally
  bool atFinalize = true;  // false: ends right after its last scripted element
};

struct Script {
  bool available = true;
  // Identifiers the backend supports; a request matches one when equal after
  // '-' is read as '_'.
  std::vector<std::string> supportedLocales = {"en_US", "zh_CN"};
  Answer supportedLocaleAnswer;

  // Statuses returned by successive status queries; the last repeats.
  std::vector<platform::AssetInventory::Status> assetStatuses = {platform::AssetInventory::Status::installed};
  Answer statusAnswer;

  bool reserveResult = true;
  Answer reserveAnswer;
  bool offerInstallationRequest = false;
  Answer installationRequestAnswer;
  Answer downloadAnswer;
  // Status reported by queries made after a successful download.
  std::optional<platform::AssetInventory::Status> statusAfterDownload;

  // The analyzer. After a successful start it takes inputs one at a time on
  // the main executor. Finalization waits until the input stream has ended
  // and every input is taken, delivers the atFinalize elements, ends the
  // sequences still open, then answers as finalizeAnswer says.
  // cancelAndFinishNow stops taking inputs and ends open sequences normally.
  Answer prepareAnswer;
  Answer startAnswer;
  Answer finalizeAnswer;
  bool consumeInputs = true;  // false: the analyzer never takes an input (so finalization never returns)
  int inputIntervalMilliseconds = 0;  // a slow analyzer: it waits this long before taking each input
  std::vector<ScriptedTranscription> transcriptions;
  SequenceEnd transcriptionEnd;
  std::vector<ScriptedDetection> detections;
  SequenceEnd detectionEnd;
};

class ScriptedBackend : public platform::SpeechBackend {
 public:
  // With a journal descriptor, every recorded call and input is also written
  // there as one line (Journal.h); the backend does not close it.
  explicit ScriptedBackend(Script script, int journalDescriptor = -1);
  ~ScriptedBackend() override;

  // Names of the calls made, in order: "isAvailable", "supportedLocale",
  // "status", "reserve", "assetInstallationRequest", "downloadAndInstall",
  // "makeAnalyzer", "prepareToAnalyze", "start", "finalize", "cancelAndFinishNow".
  std::vector<std::string> calls() const;
  std::vector<ReceivedInput> receivedInputs() const;

  bool transcriberIsAvailable() override;
  asio::awaitable<std::optional<platform::Locale>> supportedLocale(const platform::Locale& requested) override;
  asio::awaitable<platform::AssetInventory::Status> assetStatus(const platform::ModuleList& modules) override;
  asio::awaitable<bool> reserve(const platform::Locale& locale) override;
  asio::awaitable<std::shared_ptr<platform::AssetInstallationRequest>> assetInstallationRequest(
      const platform::ModuleList& modules) override;
  std::unique_ptr<platform::AnalyzerEngine> makeAnalyzer(const platform::ModuleList& modules) override;

  // For the backend's own parts.
  void record(std::string call, std::string detail = {});
  const Script& script() const { return script_; }
  void addInput(ReceivedInput input);
  void downloadSucceeded();

 private:
  void writeJournal(const std::string& line);

  Script script_;
  int journal_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<ReceivedInput> inputs_;
  std::size_t statusQueries_ = 0;
  bool downloaded_ = false;
};

// Waits as the answer says (on the main executor), then throws its failure if
// it has one.
asio::awaitable<void> answerAsScripted(const Answer& answer);

}  // namespace sayro::testing
