// The scripted speech backend: answers, failures and delays as the script
// says, an analyzer that takes inputs and delivers scripted results, and a
// record of every call.
#include "tests/support/ScriptedBackend.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "runtime/MainExecutor.h"
#include "runtime/writeAll.h"

namespace sayro::testing {

namespace {

using platform::AssetInventory;

// Replaces every '-' with '_', so the request "zh-CN" and the script's "zh_CN" compare equal; it
// is used only for matching, and the locale returned keeps the script's own spelling.
std::string normalized(std::string identifier) {
  std::replace(identifier.begin(), identifier.end(), '-', '_');
  return identifier;
}

// Builds the bracketed module list journaled by status, assetInstallationRequest and makeAnalyzer,
// in module order; an empty list gives "[]".
std::string describeModules(const platform::ModuleList& modules) {
  std::string text = "[";
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (i > 0) text += ", ";
    if (auto transcriber = std::dynamic_pointer_cast<platform::SpeechTranscriber>(modules[i])) {
      text += "transcriber " + quotedForJournal(transcriber->locale().identifier());
    } else if (auto detector = std::dynamic_pointer_cast<platform::SpeechDetector>(modules[i])) {
      // The level's integer value picks its name: 0 is low, 1 medium, 2 high.
      static constexpr const char* kLevels[] = {"low", "medium", "high"};
      text += "detector ";
      text += kLevels[static_cast<int>(detector->detectionOptions().sensitivityLevel)];
      text += detector->reportsResults() ? " reportResults" : " noResults";
    } else {
      // A module of neither kind is written "other"; an empty pointer is written "null".
      text += modules[i] ? "other" : "null";
    }
  }
  return text + "]";
}

// Gives "none" for a null format, else the common format, rate, channel count and layout, e.g.
// "int16 16000 1 noninterleaved".
std::string describeFormat(const std::shared_ptr<const platform::AVAudioFormat>& format) {
  if (!format) return "none";
  static constexpr const char* kFormats[] = {"other", "float32", "float64", "int16", "int32"};
  char rate[32];
  // %g drops a zero fraction, so a rate of 16000.0 prints as 16000.
  std::snprintf(rate, sizeof rate, "%g", format->sampleRate());
  return std::string(kFormats[static_cast<int>(format->commonFormat())]) + ' ' + rate + ' ' +
         std::to_string(format->channelCount()) + (format->isInterleaved() ? " interleaved" : " noninterleaved");
}

// Journals downloadAndInstall, then waits or fails as downloadAnswer says.
class ScriptedInstallationRequest : public platform::AssetInstallationRequest {
 public:
  explicit ScriptedInstallationRequest(ScriptedBackend& backend) : backend_(backend) {}

  asio::awaitable<void> downloadAndInstall() override {
    backend_.record("downloadAndInstall");
    co_await answerAsScripted(backend_.script().downloadAnswer);
    // Only reached when answerAsScripted did not throw, so only a successful download lets later
    // status queries return statusAfterDownload.
    backend_.downloadSucceeded();
  }

 private:
  // Held by reference: the backend must outlive every request it hands out.
  ScriptedBackend& backend_;
};

// Shared by the engine and its input-taking coroutine, which may outlive it.
struct AnalyzerState {
  // Starts with one false delivered flag per scripted element and a timer that never expires on
  // its own, so a wait on it ends only through cancel().
  AnalyzerState(ScriptedBackend& owner, const platform::ModuleList& modules)
      : backend(owner),
        transcriptionDelivered(owner.script().transcriptions.size(), false),
        detectionDelivered(owner.script().detections.size(), false),
        inputsDoneSignal(runtime::mainContext()) {
    inputsDoneSignal.expires_at(asio::steady_timer::time_point::max());
    for (const auto& module : modules) {
      // With several modules of one kind, the last in the list is the one used.
      if (auto found = std::dynamic_pointer_cast<platform::SpeechTranscriber>(module)) transcriber = found;
      if (auto found = std::dynamic_pointer_cast<platform::SpeechDetector>(module)) detector = found;
    }
  }

  const Script& script() const { return backend.script(); }

  // Delivers what is due now: at `finalize`, the atFinalize elements; else
  // those waiting for the count of inputs taken so far.
  void deliver(bool finalize) {
    const auto& transcriptions = script().transcriptions;
    for (std::size_t i = 0; i < transcriptions.size(); ++i) {
      const auto& element = transcriptions[i];
      if (transcriptionDelivered[i] || !due(element.atFinalize, element.afterInputs, finalize)) continue;
      // Marked even when there is no module or its sequence has closed, so the element still
      // counts toward allOf and is never offered later.
      transcriptionDelivered[i] = true;
      if (transcriber && transcriptionOpen) {
        transcriber->resultSink().offer({element.text, element.range, element.isFinal});
      }
    }
    const auto& detections = script().detections;
    for (std::size_t i = 0; i < detections.size(); ++i) {
      const auto& element = detections[i];
      if (detectionDelivered[i] || !due(element.atFinalize, element.afterInputs, finalize)) continue;
      detectionDelivered[i] = true;
      if (detector && detectionOpen) detector->resultSink().offer({element.range, element.speechDetected});
    }
    // An empty element list counts as all delivered, so with atFinalize false such a sequence ends
    // at the first deliver, which start makes.
    if (!script().transcriptionEnd.atFinalize && allOf(transcriptionDelivered)) endTranscription(true);
    if (!script().detectionEnd.atFinalize && allOf(detectionDelivered)) endDetection(true);
  }

  bool due(bool atFinalize, std::int64_t afterInputs, bool finalize) const {
    // An element with afterInputs 2 is due only in the deliver that follows the second input
    // taken; deliver runs once per count, so each count is seen once.
    return finalize ? atFinalize : !atFinalize && afterInputs == taken;
  }

  static bool allOf(const std::vector<bool>& flags) {
    return std::all_of(flags.begin(), flags.end(), [](bool flag) { return flag; });
  }

  // Ends the sequence once, as scripted or (on cancellation) normally.
  void endTranscription(bool asScripted) {
    // The open flag makes the end happen at most once, and it is cleared even without a module so
    // later calls return here.
    if (!transcriptionOpen) return;
    transcriptionOpen = false;
    if (!transcriber) return;
    const auto& failure = script().transcriptionEnd.failure;
    // The scripted failure is used only for a scripted end; cancellation always finishes normally.
    transcriber->resultSink().finish(asScripted && failure ? std::make_exception_ptr(*failure) : nullptr);
  }

  void endDetection(bool asScripted) {
    if (!detectionOpen) return;
    detectionOpen = false;
    if (!detector) return;
    const auto& failure = script().detectionEnd.failure;
    detector->resultSink().finish(asScripted && failure ? std::make_exception_ptr(*failure) : nullptr);
  }

  void markInputsDone() {
    inputsDone = true;
    // Cancelling wakes a finalize waiting on the timer; its loop then sees inputsDone and stops
    // waiting.
    inputsDoneSignal.cancel();
  }

  ScriptedBackend& backend;
  std::shared_ptr<platform::SpeechTranscriber> transcriber;
  std::shared_ptr<platform::SpeechDetector> detector;
  // Empty until start assigns the caller's stream.
  runtime::StreamConsumer<platform::AnalyzerInput> inputs;
  bool started = false;
  bool stopped = false;     // cancelled: nothing more is taken or delivered
  bool inputsDone = false;  // the input stream ended and every input was taken
  // Inputs taken so far; due() compares afterInputs with it.
  std::int64_t taken = 0;
  std::vector<bool> transcriptionDelivered;
  std::vector<bool> detectionDelivered;
  bool transcriptionOpen = true;
  bool detectionOpen = true;
  asio::steady_timer inputsDoneSignal;
};

ReceivedInput describeInput(const platform::AnalyzerInput& input) {
  ReceivedInput received;
  received.startTime = input.bufferStartTime;
  if (input.buffer) {
    received.frameLength = input.buffer->frameLength();
    // Only the first channel is read, as int16, frameLength samples long.
    const std::int16_t* samples = input.buffer->int16ChannelData()[0];
    received.samples.assign(samples, samples + received.frameLength);
  }
  // Without a buffer the frame length stays 0 and samples empty; the start time is still kept.
  return received;
}

// Takes the state by shared pointer so it stays valid after the analyzer is destroyed; each pass
// pauses if scripted, takes one input, records it, counts it and delivers what that count makes
// due.
asio::awaitable<void> takeInputs(std::shared_ptr<AnalyzerState> state) {
  asio::steady_timer pause(runtime::mainContext());
  for (;;) {
    if (const int interval = state->script().inputIntervalMilliseconds; interval > 0) {
      pause.expires_after(std::chrono::milliseconds(interval));
      asio::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      // The pause may have ended while the analyzer was cancelled or destroyed.
      if (state->stopped) co_return;
    }
    std::optional<platform::AnalyzerInput> input;
    try {
      input = co_await state->inputs.next();
    } catch (...) {
      // An input stream that ends with an error ends like any other.
    }
    // Cancelling the stream makes next() return, so stopped is checked before anything is
    // recorded.
    if (state->stopped) co_return;
    // An end of stream, or an error caught above, leaves no input: mark done so finalize can go
    // on.
    if (!input) {
      state->markInputsDone();
      co_return;
    }
    // Recorded before the count rises, so deliver(false) sees the new count with this input
    // already journaled.
    state->backend.addInput(describeInput(*input));
    ++state->taken;
    state->deliver(false);
  }
}

class ScriptedAnalyzer : public platform::AnalyzerEngine {
 public:
  ScriptedAnalyzer(ScriptedBackend& backend, const platform::ModuleList& modules)
      : state_(std::make_shared<AnalyzerState>(backend, modules)) {}

  // Only a started analyzer whose inputs are not done may have a coroutine still waiting in
  // next().
  ~ScriptedAnalyzer() override {
    // Lets a coroutine still waiting for input end.
    if (state_->started && !state_->inputsDone) {
      state_->stopped = true;
      state_->inputs.cancel();
    }
  }

  asio::awaitable<void> prepareToAnalyze(std::shared_ptr<const platform::AVAudioFormat> format) override {
    state_->backend.record("prepareToAnalyze", describeFormat(format));
    co_await answerAsScripted(state_->script().prepareAnswer);
  }

  // The stream is stored and started set only once the answer returns, so after a failed or hung
  // start no input is taken and finalize does not wait for inputs.
  asio::awaitable<void> start(runtime::StreamConsumer<platform::AnalyzerInput> inputSequence) override {
    state_->backend.record("start");
    co_await answerAsScripted(state_->script().startAnswer);
    state_->inputs = std::move(inputSequence);
    state_->started = true;
    // With taken still 0, this delivers the elements scripted for right after start.
    state_->deliver(false);
    // With consumeInputs false, inputsDone is never set, so finalize waits until cancellation.
    if (state_->script().consumeInputs) asio::co_spawn(runtime::mainContext(), takeInputs(state_), asio::detached);
  }

  asio::awaitable<void> finalizeAndFinishThroughEndOfInput() override {
    state_->backend.record("finalize");
    // A loop because the timer is cancelled also by cancelAndFinishNow; the conditions are checked
    // again after each wake.
    while (state_->started && !state_->inputsDone && !state_->stopped) {
      asio::error_code ignored;
      co_await state_->inputsDoneSignal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // The ends below still run after cancellation, but do nothing, since cancelAndFinishNow
    // already closed both sequences.
    if (!state_->stopped) state_->deliver(true);
    state_->endTranscription(true);
    state_->endDetection(true);
    // Answered after the sequences end, so a failing or hanging finalize has still ended them.
    co_await answerAsScripted(state_->script().finalizeAnswer);
  }

  asio::awaitable<void> cancelAndFinishNow() override {
    state_->backend.record("cancelAndFinishNow");
    // Set before the stream is cancelled, so the input coroutine, waking from next(), returns
    // without recording.
    state_->stopped = true;
    // Before start the stream holds nothing to cancel.
    if (state_->started) state_->inputs.cancel();
    state_->inputsDoneSignal.cancel();
    // False: both sequences finish normally whatever their scripted failure.
    state_->endTranscription(false);
    state_->endDetection(false);
    co_return;
  }

 private:
  std::shared_ptr<AnalyzerState> state_;
};

}  // namespace

ScriptedBackend::ScriptedBackend(Script script, int journalDescriptor)
    : script_(std::move(script)), journal_(journalDescriptor) {}

ScriptedBackend::~ScriptedBackend() = default;

std::vector<std::string> ScriptedBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ReceivedInput> ScriptedBackend::receivedInputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

void ScriptedBackend::writeJournal(const std::string& line) {
  // A negative descriptor, the default, means no journal is written.
  if (journal_ >= 0) runtime::writeAll(journal_, line);
}

void ScriptedBackend::record(std::string call, std::string detail) {
  // The lock covers both the write and the push, so journal lines and calls_ stay in the same
  // order across threads.
  std::lock_guard lock(mutex_);
  writeJournal(journalCallLine(call, detail));
  calls_.push_back(std::move(call));
}

void ScriptedBackend::addInput(ReceivedInput input) {
  std::lock_guard lock(mutex_);
  writeJournal(journalInputLine(input));
  inputs_.push_back(std::move(input));
}

void ScriptedBackend::downloadSucceeded() {
  std::lock_guard lock(mutex_);
  downloaded_ = true;
}

bool ScriptedBackend::transcriberIsAvailable() {
  record("isAvailable");
  return script_.available;
}

asio::awaitable<std::optional<platform::Locale>> ScriptedBackend::supportedLocale(const platform::Locale& requested) {
  record("supportedLocale", quotedForJournal(requested.identifier()));
  co_await answerAsScripted(script_.supportedLocaleAnswer);
  // "zh-CN" becomes "zh_CN" and matches a scripted "zh_CN", which is returned as the locale.
  const std::string wanted = normalized(requested.identifier());
  for (const auto& identifier : script_.supportedLocales) {
    if (normalized(identifier) == wanted) co_return platform::Locale(identifier);
  }
  co_return std::nullopt;
}

asio::awaitable<AssetInventory::Status> ScriptedBackend::assetStatus(const platform::ModuleList& modules) {
  record("status", describeModules(modules));
  co_await answerAsScripted(script_.statusAnswer);
  // Taken only after the awaited answer, so it is never held across a suspension.
  std::lock_guard lock(mutex_);
  if (downloaded_ && script_.statusAfterDownload) co_return *script_.statusAfterDownload;
  // No scripted statuses means every query answers installed.
  if (script_.assetStatuses.empty()) co_return AssetInventory::Status::installed;
  // The counter rises on every query, and the index stops at the last entry: with {notInstalled,
  // installed}, query 0 gets notInstalled and every later query installed.
  auto index = std::min(statusQueries_++, script_.assetStatuses.size() - 1);
  co_return script_.assetStatuses[index];
}

asio::awaitable<bool> ScriptedBackend::reserve(const platform::Locale& locale) {
  record("reserve", quotedForJournal(locale.identifier()));
  co_await answerAsScripted(script_.reserveAnswer);
  co_return script_.reserveResult;
}

asio::awaitable<std::shared_ptr<platform::AssetInstallationRequest>> ScriptedBackend::assetInstallationRequest(
    const platform::ModuleList& modules) {
  record("assetInstallationRequest", describeModules(modules));
  co_await answerAsScripted(script_.installationRequestAnswer);
  // The call is still journaled and answered when the script offers no request; the result is then
  // null.
  if (!script_.offerInstallationRequest) co_return nullptr;
  co_return std::make_shared<ScriptedInstallationRequest>(*this);
}

std::unique_ptr<platform::AnalyzerEngine> ScriptedBackend::makeAnalyzer(const platform::ModuleList& modules) {
  record("makeAnalyzer", describeModules(modules));
  // Synchronous: makeAnalyzer has no scripted answer or failure.
  return std::make_unique<ScriptedAnalyzer>(*this, modules);
}

asio::awaitable<void> answerAsScripted(const Answer& answer) {
  if (answer.timing != Answer::Timing::now) {
    asio::steady_timer timer(runtime::mainContext());
    // afterMilliseconds waits its delay; never waits on a timer set to the farthest time point.
    if (answer.timing == Answer::Timing::afterMilliseconds) {
      timer.expires_after(std::chrono::milliseconds(answer.delayMilliseconds));
    } else {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    // A cancelled wait for an answer that never comes waits again.
    do {
      asio::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    } while (answer.timing == Answer::Timing::never);
  }
  // The failure comes after the wait, so an answer with both a delay and a failure fails late.
  if (answer.failure) throw *answer.failure;
}

}  // namespace sayro::testing
