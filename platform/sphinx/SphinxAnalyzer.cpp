// The analyzer engine of the PocketSphinx backend (recognition to follow):
// for now every preparation fails with this backend's error.
#include "platform/sphinx/SphinxAnalyzer.h"

#include "platform/sphinx/SphinxError.h"

namespace platform::sphinx {

namespace {

class PendingAnalyzer final : public AnalyzerEngine {
 public:
  explicit PendingAnalyzer(const ModuleList& modules) : modules_(modules) {}
  asio::awaitable<void> prepareToAnalyze(std::shared_ptr<const AVAudioFormat>) override {
    throw sphinxError(SphinxErrorCode::notPrepared, "recognition is not built yet");
    co_return;
  }
  asio::awaitable<void> start(runtime::StreamConsumer<AnalyzerInput>) override {
    throw sphinxError(SphinxErrorCode::notPrepared, "recognition is not built yet");
    co_return;
  }
  asio::awaitable<void> finalizeAndFinishThroughEndOfInput() override {
    finishAll();
    co_return;
  }
  asio::awaitable<void> cancelAndFinishNow() override {
    finishAll();
    co_return;
  }

 private:
  void finishAll() {
    for (const auto& module : modules_) {
      if (auto t = std::dynamic_pointer_cast<SpeechTranscriber>(module)) t->resultSink().finish();
      if (auto d = std::dynamic_pointer_cast<SpeechDetector>(module)) d->resultSink().finish();
    }
  }
  ModuleList modules_;
};

}  // namespace

std::unique_ptr<AnalyzerEngine> makeSphinxAnalyzer(const ModelCatalogue&, const ModuleList& modules) {
  return std::make_unique<PendingAnalyzer>(modules);
}

}  // namespace platform::sphinx
