// The analyzer engine: the model is loaded on a worker thread when the
// analyzer is prepared. Once started, an intake thread takes the inputs off
// the input sequence as they come, into the analyzer's backlog, and a
// decoding thread works through the backlog and feeds the modules' result
// sequences. The coroutines below only start, signal and join those threads,
// or, on cancellation, let them finish on their own.
#include "platform/sphinx/SphinxAnalyzer.h"

#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sphinx/Decoder.h"
#include "platform/sphinx/InputBacklog.h"
#include "platform/sphinx/RecognitionSession.h"
#include "platform/sphinx/SphinxError.h"

namespace platform::sphinx {

namespace {

// Four seconds of audio: several times what arrives at the pace of speech
// while the engine searches at the end of an utterance, yet little enough
// that a "cancel" behind a full backlog is soon reached.
constexpr std::int64_t kBacklogSamples = std::int64_t{4} * kSampleRate;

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

// What the analyzer shares with its two threads. Each thread holds it to its
// own end, so a cancellation can let a thread finish an engine call on its
// own time without freeing what the call uses.
struct Analysis {
  explicit Analysis(std::int64_t backlogSamples) : backlog(backlogSamples) {}

  // Ends every module's sequence; only the first end counts.
  void finishSequences(const std::exception_ptr& failure) {
    for (auto& sink : transcriberSinks) sink.finish(failure);
    for (auto& sink : detectorSinks) sink.finish(failure);
  }

  DeliveryGate gate;
  InputBacklog backlog;
  std::vector<runtime::StreamProducer<SpeechTranscriber::Result>> transcriberSinks;
  std::vector<runtime::StreamProducer<SpeechDetector::Result>> detectorSinks;
  std::unique_ptr<RecognitionSession> session;
  // Finished by the decoding thread as its last act, with its failure.
  runtime::Stream<bool> done = runtime::makeStream<bool>(1);
};

class SphinxAnalyzer final : public AnalyzerEngine {
 public:
  SphinxAnalyzer(const ModelCatalogue& catalogue, const ModuleList& modules)
      : catalogue_(catalogue), analysis_(std::make_shared<Analysis>(kBacklogSamples)) {
    for (const auto& module : modules) {
      if (auto transcriber = std::dynamic_pointer_cast<SpeechTranscriber>(module)) {
        if (!transcriber_) transcriber_ = transcriber;
        analysis_->transcriberSinks.push_back(transcriber->resultSink());
      } else if (auto detector = std::dynamic_pointer_cast<SpeechDetector>(module)) {
        if (!detector_) detector_ = detector;
        analysis_->detectorSinks.push_back(detector->resultSink());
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
    analysis_->session =
        std::make_unique<RecognitionSession>(std::move(decoder_), format_, std::move(sinks), analysis_->gate);
    started_ = true;
    input_ = inputSequence;
    intake_ = std::thread([analysis = analysis_, input = std::move(inputSequence)]() mutable {
      takeInputs(input, analysis->backlog);
    });
    analysisThread_ = std::thread([analysis = analysis_] { analyze(*analysis); });
    co_return;
  }

  asio::awaitable<void> finalizeAndFinishThroughEndOfInput() override {
    if (analysisThread_.joinable()) {
      analysis_->backlog.finalize();
      std::exception_ptr failure;
      try {
        // The value is named: GCC 12 miscompiles a bare co_await condition.
        while (auto next = co_await analysis_->done.consumer.next()) {
        }
      } catch (...) {
        failure = std::current_exception();
      }
      // Whether the wait ended or was cancelled, both threads end once the
      // last input has been taken.
      analysisThread_.join();
      intake_.join();
      failure_ = failure;
    }
    analysis_->finishSequences(nullptr);
    if (failure_) std::rethrow_exception(failure_);
  }

  asio::awaitable<void> cancelAndFinishNow() override {
    stopAnalysis();
    co_return;
  }

  std::int64_t largestBacklogSamples() const { return analysis_->backlog.largestHeldSamples(); }

 private:
  // On the intake thread: whatever the input sequence delivers goes to the
  // backlog, which holds the intake back while it is full.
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
  static void analyze(Analysis& analysis) {
    auto& backlog = analysis.backlog;
    auto& session = *analysis.session;
    std::exception_ptr failure;
    bool stopped = false;
    for (;;) {
      auto next = backlog.next();
      if (next.kind == InputBacklog::Next::Kind::stopped) {
        stopped = true;
        break;
      }
      if (next.kind == InputBacklog::Next::Kind::input) {
        if (failure) continue;
        try {
          session.feed(*next.input);
        } catch (...) {
          failure = std::current_exception();
          analysis.finishSequences(failure);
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
      } else if (!failure) {
        stopped = true;
      }
      break;
    }
    // A cancelled analysis frees the model here, off the thread that went on
    // to report the cancellation; a finished one leaves it to the analyzer.
    if (stopped) analysis.session.reset();
    analysis.finishSequences(failure);
    analysis.done.producer.finish(failure);
  }

  // Returns without waiting for an engine call under way: the gate closes
  // first, so nothing reaches the result sequences from here on, and the
  // threads end by themselves once the call returns.
  void stopAnalysis() {
    analysis_->gate.close();
    analysis_->backlog.stop();
    if (input_) input_.cancel();
    analysis_->finishSequences(nullptr);
    if (analysisThread_.joinable()) analysisThread_.detach();
    if (intake_.joinable()) intake_.detach();
  }

  ModelCatalogue catalogue_;
  std::shared_ptr<SpeechTranscriber> transcriber_;
  std::shared_ptr<SpeechDetector> detector_;
  std::shared_ptr<const AVAudioFormat> format_;
  std::unique_ptr<Decoder> decoder_;  // from preparation until the start
  bool started_ = false;
  runtime::StreamConsumer<AnalyzerInput> input_;
  // Kept with the analyzer as well as its threads: after a finalization the
  // model is freed with the analyzer, which the result need not wait for.
  std::shared_ptr<Analysis> analysis_;
  std::exception_ptr failure_;
  std::thread intake_;
  std::thread analysisThread_;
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
