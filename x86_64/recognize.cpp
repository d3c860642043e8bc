#include "x86_64/recognize.h"

#include <exception>
#include <utility>

#include "platform/Error.h"
#include "runtime/Task.h"
#include "x86_64/ProbeError.h"
#include "x86_64/Results.h"
#include "x86_64/analyzerInputStream.h"
#include "x86_64/audioChunk.h"
#include "x86_64/inputCommands.h"
#include "x86_64/output.h"

namespace sayro {

namespace {

using platform::AnalyzerInput;

constexpr double kSampleRate = 16000.0;

// Braced lists stay out of coroutine bodies: GCC 12 miscompiles them there.
platform::ModuleList modulesOf(std::shared_ptr<platform::SpeechModule> first,
                               std::shared_ptr<platform::SpeechModule> second = nullptr) {
  platform::ModuleList modules{std::move(first)};
  if (second) modules.push_back(std::move(second));
  return modules;
}

std::shared_ptr<platform::SpeechDetector> makeDetector() {
  using platform::SpeechDetector;
  return std::make_shared<SpeechDetector>(SpeechDetector::DetectionOptions{SpeechDetector::SensitivityLevel::medium},
                                          true);
}

// What one run holds from the analyzer's start on.
struct Run {
  std::shared_ptr<platform::SpeechTranscriber> transcriber;
  std::string language;
  std::shared_ptr<const platform::AVAudioFormat> format;
  std::shared_ptr<platform::SpeechDetector> detector;
  std::unique_ptr<platform::SpeechAnalyzer> analyzer;
  runtime::Stream<AnalyzerInput> inputs;
  runtime::Task detectorDrain;
  std::shared_ptr<Results> results;
  runtime::Task update;
  std::int64_t expectedSeq = 0;
  std::int64_t sampleCount = 0;
};

// Ends the run's interest in the command stream when the loop leaves.
class CommandStreamRelease {
 public:
  explicit CommandStreamRelease(runtime::StreamConsumer<InputCommand>& commands) : commands_(commands) {}
  ~CommandStreamRelease() { commands_.cancel(); }
  CommandStreamRelease(const CommandStreamRelease&) = delete;
  CommandStreamRelease& operator=(const CommandStreamRelease&) = delete;

 private:
  runtime::StreamConsumer<InputCommand>& commands_;
};

// Validates one "audio" command and hands its samples to the analyzer,
// waiting while the analyzer is a second or more behind.
asio::awaitable<void> feedAudio(Run& run, const std::string& data) {
  AnalyzerInput input = makeAudioInput(data, run.sampleCount, run.format);
  const std::int64_t frames = input.buffer->frameLength();
  auto sending = run.inputs.producer.asyncSend(std::move(input));
  // Named, not compared in place: GCC 12 miscompiles a bare co_await condition.
  const auto sent = co_await std::move(sending);
  if (sent != runtime::OfferResult::enqueued) throw ProbeError::invalidInput;
  run.expectedSeq += 1;
  run.sampleCount += frames;
}

// Takes commands until "end"; throws for everything that ends the run early.
asio::awaitable<void> takeCommandsUntilEnd(Run& run) {
  auto commands = inputCommands();
  CommandStreamRelease release(commands);
  for (;;) {
    auto command = co_await commands.next();
    if (!command) throw ProbeError::interrupted;
    if (command->type == "cancel") throw ProbeError::cancelled;
    if (command->type == "end") co_return;
    if (command->type == "audio" && command->seq == run.expectedSeq && command->data) {
      co_await feedAudio(run, *command->data);
      continue;
    }
    throw ProbeError::invalidInput;
  }
}

Fields resultFields(const Run& run) {
  std::vector<Fields> segments;
  std::string text;
  for (const auto& record : run.results->confirmed) {
    segments.push_back(record.fields());
    text += record.text;
  }
  // sampleCount × 1000 / 16000 is sampleCount / 16 exactly, and cannot overflow.
  const std::int64_t durationMs = run.sampleCount / 16;
  Fields transcript{{"durationMs", durationMs},
                    {"language", run.language},
                    {"segments", std::move(segments)},
                    {"text", std::move(text)}};
  return Fields{{"transcript", std::move(transcript)}};
}

asio::awaitable<void> finishAfterEnd(Run& run) {
  run.inputs.producer.finish();
  co_await run.analyzer->finalizeAndFinishThroughEndOfInput();
  co_await run.update.join();
  co_await run.detectorDrain.join();
  output("result", resultFields(run));
}

// Stops the analyzer and both tasks, then rethrows the error that stopped the run.
asio::awaitable<void> tearDown(Run& run, std::exception_ptr error) {
  run.inputs.producer.finish();
  co_await run.analyzer->cancelAndFinishNow();
  run.update.cancel();
  run.detectorDrain.cancel();
  // Their errors are discarded: the run reports the one that stopped it.
  try {
    co_await run.update.join();
  } catch (...) {
  }
  try {
    co_await run.detectorDrain.join();
  } catch (...) {
  }
  std::rethrow_exception(error);
}

}  // namespace

asio::awaitable<void> recognize(std::shared_ptr<platform::SpeechTranscriber> transcriber, std::string language) {
  using platform::AssetInventory;
  if (co_await AssetInventory::status(modulesOf(transcriber)) != AssetInventory::Status::installed) {
    throw ProbeError::needsAssets;
  }

  Run run;
  run.transcriber = transcriber;
  run.language = std::move(language);
  run.format = platform::AVAudioFormat::initWithCommonFormat(platform::AVAudioCommonFormat::pcmFormatInt16,
                                                             kSampleRate, 1, false);
  if (!run.format) throw platform::Error("x86_64.recognize", 1, "the input format was refused");
  run.detector = makeDetector();
  run.analyzer = std::make_unique<platform::SpeechAnalyzer>(modulesOf(transcriber, run.detector));
  co_await run.analyzer->prepareToAnalyze(run.format);

  run.inputs = makeAnalyzerInputStream();
  run.detectorDrain = runtime::Task::start(detectorDrainTask(run.detector));
  run.results = std::make_shared<Results>();
  run.update = runtime::Task::start(updateTask(transcriber, run.results));

  std::exception_ptr failure;
  try {
    co_await run.analyzer->start(run.inputs.consumer);
    output("ready");
    co_await takeCommandsUntilEnd(run);
    co_await finishAfterEnd(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await tearDown(run, failure);
}

}  // namespace sayro
