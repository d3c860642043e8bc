// The speech services the program calls: transcriber and detector modules,
// the analyzer that runs them over a stream of audio, and the asset
// inventory. Each call goes to the backend chosen at start-up.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Audio.h"
#include "platform/Locale.h"
#include "platform/MediaTime.h"
#include "runtime/Stream.h"

namespace platform {

class AnalyzerEngine;

// A module the analyzer runs; each delivers its own result sequence.
class SpeechModule {
 public:
  virtual ~SpeechModule() = default;
};

using ModuleList = std::vector<std::shared_ptr<SpeechModule>>;

class SpeechTranscriber : public SpeechModule {
 public:
  enum class Preset { timeIndexedProgressiveTranscription };

  struct Result {
    std::string text;  // plain UTF-8 text
    CMTimeRange range;
    bool isFinal = false;
  };

  SpeechTranscriber(Locale locale, Preset preset);

  // Whether transcription can be used at all.
  static bool isAvailable();
  // A supported locale equivalent to the requested one, or nothing. Resumes
  // on the main executor; never fails.
  static asio::awaitable<std::optional<Locale>> supportedLocale(const Locale& equivalentTo);

  const Locale& locale() const { return locale_; }
  Preset preset() const { return preset_; }

  // The consumer side of the result sequence: results in order, then the end
  // or the analyzer's error.
  runtime::StreamConsumer<Result>& results() { return results_.consumer; }
  // The analyzer's side of it.
  runtime::StreamProducer<Result>& resultSink() { return results_.producer; }

 private:
  Locale locale_;
  Preset preset_;
  runtime::Stream<Result> results_;
};

class SpeechDetector : public SpeechModule {
 public:
  enum class SensitivityLevel { low, medium, high };

  struct DetectionOptions {
    SensitivityLevel sensitivityLevel = SensitivityLevel::medium;
  };

  struct Result {
    CMTimeRange range;
    bool speechDetected = false;
  };

  SpeechDetector(DetectionOptions detectionOptions, bool reportResults);

  const DetectionOptions& detectionOptions() const { return options_; }
  bool reportsResults() const { return reportResults_; }

  runtime::StreamConsumer<Result>& results() { return results_.consumer; }
  runtime::StreamProducer<Result>& resultSink() { return results_.producer; }

 private:
  DetectionOptions options_;
  bool reportResults_;
  runtime::Stream<Result> results_;
};

// One buffer of audio for the analyzer, placed in time by its start.
struct AnalyzerInput {
  AnalyzerInput(std::shared_ptr<AVAudioPCMBuffer> pcmBuffer, std::optional<CMTime> startTime)
      : buffer(std::move(pcmBuffer)), bufferStartTime(startTime) {}

  std::shared_ptr<AVAudioPCMBuffer> buffer;
  std::optional<CMTime> bufferStartTime;
};

class SpeechAnalyzer {
 public:
  struct Options {};

  SpeechAnalyzer(ModuleList modules, std::optional<Options> options = std::nullopt);
  ~SpeechAnalyzer();
  SpeechAnalyzer(const SpeechAnalyzer&) = delete;
  SpeechAnalyzer& operator=(const SpeechAnalyzer&) = delete;

  // Every operation resumes on the main executor.
  // Readies the modules for audio in this format; fails with platform::Error.
  asio::awaitable<void> prepareToAnalyze(std::shared_ptr<const AVAudioFormat> format);
  // Returns at once while the analyzer goes on reading the inputs by itself.
  asio::awaitable<void> start(runtime::StreamConsumer<AnalyzerInput> inputSequence);
  // Returns once every input up to the end of the sequence is processed and
  // both result sequences have ended.
  asio::awaitable<void> finalizeAndFinishThroughEndOfInput();
  // Stops at once, dropping what is not processed, and ends both result
  // sequences. Never fails; allowed after a failed start and after a
  // finalization.
  asio::awaitable<void> cancelAndFinishNow();

 private:
  std::unique_ptr<AnalyzerEngine> engine_;
};

class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  // Resumes on the main executor once download and installation have ended;
  // fails with platform::Error.
  virtual asio::awaitable<void> downloadAndInstall() = 0;
};

struct AssetInventory {
  enum class Status { unsupported, supported, downloading, installed };

  // None of these can fail but those that say so; all resume on the main
  // executor.
  static asio::awaitable<Status> status(const ModuleList& forModules);
  // Fails with platform::Error.
  static asio::awaitable<bool> reserve(const Locale& locale);
  // Fails with platform::Error.
  static asio::awaitable<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const ModuleList& supporting);
};

}  // namespace platform
