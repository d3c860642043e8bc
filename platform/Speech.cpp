/*
 * Forwards each speech operation to one installed backend. installBackend must run before any
 * availability query, analyzer construction or asset call, because backend() aborts when none is
 * installed. Transcriber and detector only keep their settings and a results stream. An analyzer
 * gets its engine from the backend when it is constructed and forwards its lifecycle coroutines to
 * that engine.
 */
#include "platform/Speech.h"

#include <cstdlib>

#include "platform/SpeechBackend.h"

namespace platform {

namespace {
std::unique_ptr<SpeechBackend>& installedBackend() {
  // A function-local static is created on first use, so it does not depend on static
  // initialization order.
  static std::unique_ptr<SpeechBackend> instance;
  return instance;
}
}  // namespace

// Installing again destroys the previously installed backend.
void installBackend(std::unique_ptr<SpeechBackend> backend) { installedBackend() = std::move(backend); }

SpeechBackend& backend() {
  // Without a backend nothing can be answered: a fault in main, not input.
  if (!installedBackend()) std::abort();
  return *installedBackend();
}

SpeechTranscriber::SpeechTranscriber(Locale locale, Preset preset)
    : locale_(std::move(locale)), preset_(preset), results_(runtime::makeStream<Result>(runtime::kUnboundedStream)) {}

bool SpeechTranscriber::isAvailable() { return backend().transcriberIsAvailable(); }

asio::awaitable<std::optional<Locale>> SpeechTranscriber::supportedLocale(const Locale& equivalentTo) {
  co_return co_await backend().supportedLocale(equivalentTo);
}

SpeechDetector::SpeechDetector(DetectionOptions detectionOptions, bool reportResults)
    : options_(detectionOptions),
      reportResults_(reportResults),
      results_(runtime::makeStream<Result>(runtime::kUnboundedStream)) {}

// The options argument is unnamed and not used; only the modules reach the backend.
SpeechAnalyzer::SpeechAnalyzer(ModuleList modules, std::optional<Options>)
    : engine_(backend().makeAnalyzer(modules)) {}

SpeechAnalyzer::~SpeechAnalyzer() = default;

asio::awaitable<void> SpeechAnalyzer::prepareToAnalyze(std::shared_ptr<const AVAudioFormat> format) {
  co_await engine_->prepareToAnalyze(std::move(format));
}

asio::awaitable<void> SpeechAnalyzer::start(runtime::StreamConsumer<AnalyzerInput> inputSequence) {
  co_await engine_->start(std::move(inputSequence));
}

asio::awaitable<void> SpeechAnalyzer::finalizeAndFinishThroughEndOfInput() {
  co_await engine_->finalizeAndFinishThroughEndOfInput();
}

asio::awaitable<void> SpeechAnalyzer::cancelAndFinishNow() { co_await engine_->cancelAndFinishNow(); }

// Asset status, reservation and installation requests are answered entirely by the installed
// backend.
asio::awaitable<AssetInventory::Status> AssetInventory::status(const ModuleList& forModules) {
  co_return co_await backend().assetStatus(forModules);
}

asio::awaitable<bool> AssetInventory::reserve(const Locale& locale) { co_return co_await backend().reserve(locale); }

asio::awaitable<std::shared_ptr<AssetInstallationRequest>> AssetInventory::assetInstallationRequest(
    const ModuleList& supporting) {
  co_return co_await backend().assetInstallationRequest(supporting);
}

}  // namespace platform
