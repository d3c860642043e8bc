// What a speech backend provides. One backend is installed at start-up and
// serves every call of the speech services.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "platform/Speech.h"

namespace platform {

// The analyzer's work, one object per SpeechAnalyzer. Every awaitable
// resumes on the main executor.
class AnalyzerEngine {
 public:
  virtual ~AnalyzerEngine() = default;
  virtual asio::awaitable<void> prepareToAnalyze(std::shared_ptr<const AVAudioFormat> format) = 0;
  virtual asio::awaitable<void> start(runtime::StreamConsumer<AnalyzerInput> inputSequence) = 0;
  virtual asio::awaitable<void> finalizeAndFinishThroughEndOfInput() = 0;
  virtual asio::awaitable<void> cancelAndFinishNow() = 0;
};

class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;

  virtual bool transcriberIsAvailable() = 0;
  virtual asio::awaitable<std::optional<Locale>> supportedLocale(const Locale& requested) = 0;
  virtual asio::awaitable<AssetInventory::Status> assetStatus(const ModuleList& modules) = 0;
  virtual asio::awaitable<bool> reserve(const Locale& locale) = 0;
  virtual asio::awaitable<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const ModuleList& modules) = 0;
  // The modules are those of the analyzer: the engine feeds their result
  // sinks and finishes them.
  virtual std::unique_ptr<AnalyzerEngine> makeAnalyzer(const ModuleList& modules) = 0;
};

// Called once, before anything asks for speech services.
void installBackend(std::unique_ptr<SpeechBackend> backend);
SpeechBackend& backend();

}  // namespace platform
