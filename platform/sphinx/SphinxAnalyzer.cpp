// The analyzer engine: the model is loaded on a worker thread when the
// analyzer is prepared. Once started, an intake thread takes the inputs off
// the input sequence as they come, into the analyzer's backlog, and a
// decoding thread works through the backlog and feeds the modules' result
// sequences. The coroutines below only start, signal and join those threads.
#include "platform/sphinx/SphinxAnalyzer.h"

#include <atomic>
#include <exception>
#include <thread>

#include "platform/sphinx/Decoder.h"
#include "platform/sphinx/InputBacklog.h"
#include "platform/sphinx/RecognitionSession.h"
#include "platform/sphinx/SphinxError.h"

namespace platform::sphinx {

namespace {

// A minute of audio (1.9 MB): far more than the engine's final search of any
// spoken utterance takes to catch up on, so only a host that runs a minute
// ahead of the decoder fills it.
constexpr std::int64_t kBacklogSamples = std::int64_t{60} * kSampleRate;

bool isAnalyzableFormat(const AVAudioFormat& format) {
  return format.commonFormat() == AVAudioCommonFormat::pcmFormatInt16 && format.sampleRate() == kSampleRate &&
         format.channelCount() == 1 && !format.isInterleaved();
}

// Medium is the engine's own threshold; a more sensitive detector takes
// quieter frames for speech.
std::optional<double> speechThresholdFor(const std::shared_ptr<SpeechDetector>& detector) {
  if (!detector) return std::nullopt;
  switch (detector->detectionOptions().sensitivityLevel) {
    case SpeechDetector::SensitivityLevel::low:
      return 3.0;
    case SpeechDetector::SensitivityLevel::medium:
      return std::nullopt;
    case SpeechDetector::SensitivityLevel::high:
      return 1.5;
  }
  return std::nullopt;
}

// Loads the model on a thread of its own; resumes on the main executor once
// the loader has ended.
asio::awaitable<std::unique_ptr<Decoder>> loadOffMainThread(DecoderSettings settings) {
  auto loaded = runtime::makeStream<std::unique_ptr<Decoder>>(1);
  std::jthread loader([settings = std::move(settings), producer = loaded.producer]() mutable {
    try {
      producer.offer(Decoder::load(settings));
      producer.finish();
    } catch (...) {
      producer.finish(std::current_exception());
    }
  });
  std::optional<std::unique_ptr<Decoder>> decoder;
  std::exception_ptr failure;
  try {
    decoder = co_await loaded.consumer.next();
  } catch (...) {
    failure = std::current_exception();
  }
  loader.join();
  if (failure) std::rethrow_exception(failure);
  // A cancelled wait returns early; by now the loader has delivered.
  if (!decoder) decoder = loaded.consumer.take();
  if (!decoder || !*decoder) throw sphinxError(SphinxErrorCode::modelLoadFailed, "the model was not loaded");
  co_return std::move(*decoder);
}

class SphinxAnalyzer final : public AnalyzerEngine {
 public:
  SphinxAnalyzer(const ModelCatalogue& catalogue, const ModuleList& modules) : catalogue_(catalogue) {
    for (const auto& module : modules) {
      if (auto transcriber = std::dynamic_pointer_cast<SpeechTranscriber>(module)) {
        if (!transcriber_) transcriber_ = transcriber;
        transcriberSinks_.push_back(transcriber->resultSink());
      } else if (auto detector = std::dynamic_pointer_cast<SpeechDetector>(module)) {
        if (!detector_) detector_ = detector;
        detectorSinks_.push_back(detector->resultSink());
      }
    }
  }

  ~SphinxAnalyzer() override { stopAnalysis(); }

  asio::awaitable<void> prepareToAnalyze(std::shared_ptr<const AVAudioFormat> format) override {
    if (started_) throw sphinxError(SphinxErrorCode::alreadyStarted, "the analyzer has already started");
    if (!format || !isAnalyzableFormat(*format)) {
      throw sphinxError(SphinxErrorCode::unsupportedFormat,
                        "only 16 kHz mono 16-bit non-interleaved audio can be analyzed");
    }
    if (!transcriber_) throw sphinxError(SphinxErrorCode::noTranscriber, "the analyzer has no transcriber");
    const auto model = catalogue_.modelFor(transcriber_->locale());
    if (!model) {
      throw sphinxError(SphinxErrorCode::noModel, "no model is known for " + transcriber_->locale().identifier());
    }
    if (!ModelCatalogue::isInstalled(*model)) {
      throw sphinxError(SphinxErrorCode::modelMissing,
                        "the model for " + transcriber_->locale().identifier() + " is not installed");
    }
    // Built apart from the co_await: GCC 12 mishandles temporaries in a
    // co_await expression.
    DecoderSettings settings{*model, speechThresholdFor(detector_)};
    auto loading = loadOffMainThread(std::move(settings));
    decoder_ = co_await std::move(loading);
    format_ = std::move(format);
  }

  asio::awaitable<void> start(runtime::StreamConsumer<AnalyzerInput> inputSequence) override {
    if (started_) throw sphinxError(SphinxErrorCode::alreadyStarted, "the analyzer has already started");
    if (!decoder_) throw sphinxError(SphinxErrorCode::notPrepared, "the analyzer was not prepared");
    RecognitionSession::Sinks sinks;
    sinks.transcriber = transcriber_->resultSink();
    if (detector_ && detector_->reportsResults()) sinks.detector = detector_->resultSink();
    session_ = std::make_unique<RecognitionSession>(std::move(decoder_), format_, std::move(sinks), gate_);
    started_ = true;
    input_ = inputSequence;
    backlog_ = std::make_unique<InputBacklog>(kBacklogSamples);
    intake_ = std::jthread([input = std::move(inputSequence), backlog = backlog_.get()]() mutable {
      takeInputs(input, *backlog);
    });
    analysis_ = std::jthread([this, session = session_.get(), backlog = backlog_.get(),
                              done = done_.producer]() mutable { analyze(*session, *backlog, done); });
    co_return;
  }

  asio::awaitable<void> finalizeAndFinishThroughEndOfInput() override {
    if (analysis_.joinable()) {
      backlog_->finalize();
      std::exception_ptr failure;
      try {
        // The value is named: GCC 12 miscompiles a bare co_await condition.
        while (auto next = co_await done_.consumer.next()) {
        }
      } catch (...) {
        failure = std::current_exception();
      }
      // Whether the wait ended or was cancelled, both threads end once the
      // last input has been taken.
      analysis_.join();
      intake_.join();
      failure_ = failure;
    }
    finishSequences(nullptr);
    if (failure_) std::rethrow_exception(failure_);
  }

  asio::awaitable<void> cancelAndFinishNow() override {
    stopAnalysis();
    co_return;
  }

  std::int64_t largestBacklogSamples() const { return backlog_ ? backlog_->largestHeldSamples() : 0; }

 private:
  // On the intake thread: everything the input sequence delivers goes to the
  // backlog, whatever the decoder is doing.
  static void takeInputs(runtime::StreamConsumer<AnalyzerInput>& input, InputBacklog& backlog) {
    for (;;) {
      std::optional<AnalyzerInput> next;
      try {
        next = input.take();
      } catch (...) {
        return backlog.endInput(std::current_exception());
      }
      if (!next) return backlog.endInput();
      if (!backlog.push(std::move(*next))) return;
    }
  }

  // On the decoding thread. After a failure the remaining inputs are taken
  // and dropped, so the producer is never refused; the failure is reported by
  // both result sequences and by the finalization. The utterance under way
  // gets its final result only when the analysis is finalized, never when
  // the input merely ends, so a cancellation runs no final search.
  void analyze(RecognitionSession& session, InputBacklog& backlog, runtime::StreamProducer<bool>& done) {
    std::exception_ptr failure;
    for (;;) {
      auto next = backlog.next();
      if (next.kind == InputBacklog::Next::Kind::stopped) break;
      if (next.kind == InputBacklog::Next::Kind::input) {
        if (failure) continue;
        try {
          session.feed(*next.input);
        } catch (...) {
          failure = std::current_exception();
          finishSequences(failure);
        }
        continue;
      }
      if (next.error && !failure) failure = next.error;
      if (!failure && backlog.awaitFinalization()) {
        try {
          session.finishInput();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      break;
    }
    finishSequences(failure);
    done.finish(failure);
  }

  // Ends every module's sequence; only the first end counts.
  void finishSequences(const std::exception_ptr& failure) {
    for (auto& sink : transcriberSinks_) sink.finish(failure);
    for (auto& sink : detectorSinks_) sink.finish(failure);
  }

  void stopAnalysis() {
    // Closed first: from here on nothing reaches the result sequences.
    gate_.close();
    if (backlog_) backlog_->stop();
    if (input_) input_.cancel();
    if (analysis_.joinable()) analysis_.join();
    if (intake_.joinable()) intake_.join();
    finishSequences(nullptr);
  }

  ModelCatalogue catalogue_;
  std::shared_ptr<SpeechTranscriber> transcriber_;
  std::shared_ptr<SpeechDetector> detector_;
  std::vector<runtime::StreamProducer<SpeechTranscriber::Result>> transcriberSinks_;
  std::vector<runtime::StreamProducer<SpeechDetector::Result>> detectorSinks_;
  std::shared_ptr<const AVAudioFormat> format_;
  std::unique_ptr<Decoder> decoder_;  // from preparation until the start
  // Kept with the analyzer, not its thread: freeing the model takes tens of
  // milliseconds, which a finalization need not wait for.
  std::unique_ptr<RecognitionSession> session_;
  bool started_ = false;
  DeliveryGate gate_;
  runtime::StreamConsumer<AnalyzerInput> input_;
  std::unique_ptr<InputBacklog> backlog_;
  // Finished by the analyzer's thread as its last act, with its failure.
  runtime::Stream<bool> done_ = runtime::makeStream<bool>(1);
  std::exception_ptr failure_;
  // Last: joined before the rest is destroyed.
  std::jthread intake_;
  std::jthread analysis_;
};

}  // namespace

std::unique_ptr<AnalyzerEngine> makeSphinxAnalyzer(const ModelCatalogue& catalogue, const ModuleList& modules) {
  return std::make_unique<SphinxAnalyzer>(catalogue, modules);
}

std::int64_t largestBacklogSamples(const AnalyzerEngine& engine) {
  const auto* analyzer = dynamic_cast<const SphinxAnalyzer*>(&engine);
  return analyzer ? analyzer->largestBacklogSamples() : 0;
}

}  // namespace platform::sphinx
