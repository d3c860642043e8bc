// The scripted backend on its own, in process: its asset answers, its
// analyzer (taking inputs, delivering results when due, ending sequences,
// finalizing, cancelling) and its journal lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <functional>

#include "runtime/MainExecutor.h"
#include "tests/support/Journal.h"
#include "tests/support/ScriptedBackend.h"

namespace sayro::testing {
namespace {

using platform::AnalyzerInput;
using platform::AssetInventory;
using platform::CMTimeMake;
using platform::CMTimeRangeMake;

// Runs the coroutine on the main executor until it ends; other work left
// waiting there is not waited for.
void runOnMain(const std::function<asio::awaitable<void>()>& body) {
  auto& context = runtime::mainContext();
  // An io_context that has run out of work stays stopped, and run_one then returns 0 at once;
  // restart clears that, so this call's coroutine can run even after an earlier run ended.
  context.restart();
  // The completion handler fills these by reference; they are read only after the loop below has
  // run that handler or given up.
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(context, body(), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  // run_one waits for and executes one handler, and returns 0 only when the context has no work
  // left; the loop stops at whichever comes first, so a coroutine still suspended when nothing is
  // left to run leaves done false.
  while (!done && context.run_one() > 0) {
  }
  // ASSERT_TRUE in a helper returns from this function only, so the calling test goes on after
  // this failure.
  ASSERT_TRUE(done) << "the coroutine never ended";
  // An exception that escaped the coroutine arrives here through the completion handler and is
  // thrown again in the test body, where gtest reports it.
  if (failure) std::rethrow_exception(failure);
}

// Everything a result sequence yielded, plus the exception that ended it, if any; error stays null
// when the sequence ended normally.
template <class T>
struct Drained {
  std::vector<T> elements;
  std::exception_ptr error;
};

// Reads a sequence to its end: next() yielding an empty optional ends the loop normally, while an
// exception from next() is kept in error, so the elements received before a failure are still
// returned.
template <class T>
asio::awaitable<Drained<T>> drain(runtime::StreamConsumer<T>& results) {
  Drained<T> drained;
  try {
    while (auto element = co_await results.next()) drained.elements.push_back(std::move(*element));
  } catch (...) {
    drained.error = std::current_exception();
  }
  co_return drained;
}

// Keeps only the texts, in delivery order, so a test can compare the order in which scripted
// transcriptions arrived.
std::vector<std::string> texts(const std::vector<platform::SpeechTranscriber::Result>& results) {
  std::vector<std::string> out;
  for (const auto& result : results) out.push_back(result.text);
  return out;
}

// Turns an error into a comparable pair: a platform::Error gives its domain and code, any other
// exception gives {"other", 0}, and a null pointer, which is not thrown, falls through to {"none",
// 0}.
std::pair<std::string, std::int64_t> domainAndCode(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const platform::Error& failure) {
    return {failure.domain(), failure.code()};
  } catch (...) {
    return {"other", 0};
  }
  return {"none", 0};
}

// A scripted transcription over samples 0 to 800 at 16 kHz (0.05 s), with false as its third
// field; afterInputs and atFinalize decide when the script makes it due, as the tests below show.
ScriptedTranscription transcription(std::string text, std::int64_t afterInputs, bool atFinalize = false) {
  return {std::move(text), CMTimeRangeMake(CMTimeMake(0, 16000), CMTimeMake(800, 16000)), false, afterInputs,
          atFinalize};
}

// A scripted detection over one sample with true as its flag, made due by the same two rules as a
// transcription.
ScriptedDetection detection(std::int64_t afterInputs, bool atFinalize = false) {
  return {CMTimeRangeMake(CMTimeMake(0, 16000), CMTimeMake(1, 16000)), true, afterInputs, atFinalize};
}

// One analyzer over a transcriber and a detector, its input stream, and a
// journal pipe.
struct Rig {
  // Each rig gets its own pipe: the backend is given the write end, and the test reads the journal
  // from the read end. O_NONBLOCK lets journal() stop when the pipe is empty instead of blocking;
  // O_CLOEXEC keeps both ends out of child processes. makeAnalyzer runs here, which is why every
  // expected call list starts with it.
  explicit Rig(Script script) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    journalRead = fds[0];
    journalWrite = fds[1];
    backend = std::make_unique<ScriptedBackend>(std::move(script), journalWrite);
    engine = backend->makeAnalyzer({transcriber, detector});
  }
  // The engine is destroyed first, while both pipe ends are still open; the backend, being a
  // member, is destroyed only after this body has closed them.
  ~Rig() {
    engine.reset();
    ::close(journalRead);
    ::close(journalWrite);
  }

  // Builds a mono int16 buffer exactly as long as the samples, with the start in 1/16000 s; for
  // example input({2, 3, 4}, 2) holds 3 frames starting at 2/16000 s, which the backend records as
  // {3, {2, 3, 4}, 2/16000}.
  AnalyzerInput input(std::vector<std::int16_t> samples, std::int64_t start) {
    auto buffer = platform::AVAudioPCMBuffer::initWithPCMFormat(format, static_cast<std::uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->int16ChannelData()[0]);
    return AnalyzerInput(buffer, CMTimeMake(start, 16000));
  }

  // Reads all journal bytes written so far: on the non-blocking pipe, read returns -1 once nothing
  // is left, which ends the loop just as end of file does. parseJournal throws on a last line
  // without its line feed, as the round-trip test shows.
  Journal journal() const {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(journalRead, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return parseJournal(text);
  }

  int journalRead = -1;
  int journalWrite = -1;
  std::unique_ptr<ScriptedBackend> backend;
  // This locale, together with the detector's medium level and reportResults true, is what the
  // journal's makeAnalyzer detail lists.
  std::shared_ptr<platform::SpeechTranscriber> transcriber = std::make_shared<platform::SpeechTranscriber>(
      platform::Locale("en_US"), platform::SpeechTranscriber::Preset::timeIndexedProgressiveTranscription);
  std::shared_ptr<platform::SpeechDetector> detector = std::make_shared<platform::SpeechDetector>(
      platform::SpeechDetector::DetectionOptions{platform::SpeechDetector::SensitivityLevel::medium}, true);
  // Matches the preparation detail the journal is expected to show, int16 16000 1 noninterleaved.
  std::shared_ptr<const platform::AVAudioFormat> format = platform::AVAudioFormat::initWithCommonFormat(
      platform::AVAudioCommonFormat::pcmFormatInt16, 16000.0, 1, false);
  std::unique_ptr<platform::AnalyzerEngine> engine;
  // Created with the default capacity; the fill test below shows it takes 16 inputs and drops the
  // 17th when nothing consumes them.
  runtime::Stream<AnalyzerInput> inputs = runtime::makeStream<AnalyzerInput>();
};

TEST(ScriptedAnalyzer, TakesInputsAndDeliversWhatIsDueThroughFinalization) {
  Script script;
  // Script order is not delivery order. "start" is due at once, "first" after one input is taken
  // and "second" after two, so they arrive in that order. "end" waits for finalization, and "too
  // late" needs five inputs when only three are offered.
  script.transcriptions = {transcription("start", 0), transcription("second", 2), transcription("end", 0, true),
                           transcription("too late", 5), transcription("first", 1)};
  // One detection is due after the first input and one at finalization, hence two delivered.
  script.detections = {detection(1), detection(0, true)};
  Rig rig(script);
  Drained<platform::SpeechTranscriber::Result> transcribed;
  Drained<platform::SpeechDetector::Result> detected;
  runOnMain([&]() -> asio::awaitable<void> {
    co_await rig.engine->prepareToAnalyze(rig.format);
    co_await rig.engine->start(rig.inputs.consumer);
    // Three inputs of 2, 3 and 1 samples, starting at 0, 2 and 5 in 1/16000 s.
    EXPECT_EQ(rig.inputs.producer.offer(rig.input({1, -1}, 0)), runtime::OfferResult::enqueued);
    EXPECT_EQ(rig.inputs.producer.offer(rig.input({2, 3, 4}, 2)), runtime::OfferResult::enqueued);
    EXPECT_EQ(rig.inputs.producer.offer(rig.input({-32768}, 5)), runtime::OfferResult::enqueued);
    // Finishing the stream marks the end of input that the finalization runs through; after it
    // returns, both sequences have ended and the drains below return.
    rig.inputs.producer.finish();
    co_await rig.engine->finalizeAndFinishThroughEndOfInput();
    transcribed = co_await drain(rig.transcriber->results());
    detected = co_await drain(rig.detector->results());
  });
  // Due elements come in script order at each moment; one never due is not
  // delivered.
  EXPECT_EQ(texts(transcribed.elements), (std::vector<std::string>{"start", "first", "second", "end"}));
  EXPECT_FALSE(transcribed.error);
  EXPECT_EQ(detected.elements.size(), 2u);
  EXPECT_FALSE(detected.error);

  // Each received input is its frame count, its samples and its start; the backend's record and
  // the journal's parsed input lines must both equal this list.
  const std::vector<ReceivedInput> expected = {{2, {1, -1}, CMTimeMake(0, 16000)},
                                               {3, {2, 3, 4}, CMTimeMake(2, 16000)},
                                               {1, {-32768}, CMTimeMake(5, 16000)}};
  EXPECT_EQ(rig.backend->receivedInputs(), expected);
  EXPECT_EQ(rig.backend->calls(), (std::vector<std::string>{"makeAnalyzer", "prepareToAnalyze", "start", "finalize"}));
  Journal journal = rig.journal();
  EXPECT_EQ(journal.inputs, expected);
  EXPECT_EQ(journal.detailOf("makeAnalyzer"), "[transcriber \"en_US\", detector medium reportResults]");
  EXPECT_EQ(journal.detailOf("prepareToAnalyze"), "int16 16000 1 noninterleaved");
  // A call is written when it is made: finalization waits for the inputs.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{
                               "call makeAnalyzer [transcriber \"en_US\", detector medium reportResults]",
                               "call prepareToAnalyze int16 16000 1 noninterleaved", "call start", "call finalize",
                               "input 2 0/16000 0100ffff", "input 3 2/16000 020003000400", "input 1 5/16000 0080"}));
}

TEST(ScriptedAnalyzer, SequencesEndAsScripted) {
  Script script;
  script.transcriptions = {transcription("only", 0)};
  script.transcriptionEnd = {platform::Error("speech.Transcriber", 9, "lost"), false};
  // The detection sequence has no scripted elements and its end waits for finalization, so it is
  // drained only after finalizeAndFinishThroughEndOfInput.
  script.detectionEnd = {platform::Error("speech.Detector", -2, "lost"), true};
  Rig rig(script);
  Drained<platform::SpeechTranscriber::Result> transcribed;
  Drained<platform::SpeechDetector::Result> detected;
  runOnMain([&]() -> asio::awaitable<void> {
    // There is no prepareToAnalyze in this test; the scripted analyzer starts without it.
    co_await rig.engine->start(rig.inputs.consumer);
    // Ends after its last element, without waiting for finalization.
    transcribed = co_await drain(rig.transcriber->results());
    rig.inputs.producer.finish();
    co_await rig.engine->finalizeAndFinishThroughEndOfInput();
    detected = co_await drain(rig.detector->results());
  });
  EXPECT_EQ(texts(transcribed.elements), std::vector<std::string>{"only"});
  EXPECT_EQ(domainAndCode(transcribed.error), std::make_pair(std::string("speech.Transcriber"), std::int64_t{9}));
  EXPECT_TRUE(detected.elements.empty());
  EXPECT_EQ(domainAndCode(detected.error), std::make_pair(std::string("speech.Detector"), std::int64_t{-2}));
}

TEST(ScriptedAnalyzer, ScriptedFailuresOfItsCalls) {
  // Each case fails one call with the same error and lists the calls expected to be recorded. The
  // exception leaves the try block, so later calls are never made; for example, the "prepare" case
  // stops after prepareToAnalyze.
  struct Case {
    std::string name;
    std::function<void(Script&)> change;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"prepare", [](Script& s) { s.prepareAnswer = Answer::fail("speech.Analyzer", 5); }, {"makeAnalyzer", "prepareToAnalyze"}},
      {"start", [](Script& s) { s.startAnswer = Answer::fail("speech.Analyzer", 5); },
       {"makeAnalyzer", "prepareToAnalyze", "start"}},
      {"finalize", [](Script& s) { s.finalizeAnswer = Answer::fail("speech.Analyzer", 5); },
       {"makeAnalyzer", "prepareToAnalyze", "start", "finalize"}},
  };
  // A fresh script and rig for each case keeps recorded calls and journal lines from mixing across
  // cases.
  for (const auto& c : cases) {
    Script script;
    c.change(script);
    Rig rig(script);
    std::exception_ptr failure;
    runOnMain([&]() -> asio::awaitable<void> {
      try {
        co_await rig.engine->prepareToAnalyze(rig.format);
        co_await rig.engine->start(rig.inputs.consumer);
        rig.inputs.producer.finish();
        co_await rig.engine->finalizeAndFinishThroughEndOfInput();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    EXPECT_EQ(domainAndCode(failure), std::make_pair(std::string("speech.Analyzer"), std::int64_t{5})) << c.name;
    EXPECT_EQ(rig.backend->calls(), c.calls) << c.name;
  }
}

TEST(ScriptedAnalyzer, CancelAfterAFailedStartEndsBothSequences) {
  Script script;
  // Start fails, and the transcription sequence is scripted to end with an error; the test expects
  // cancellation to end both sequences without that error.
  script.startAnswer = Answer::fail("speech.Analyzer", 1);
  script.transcriptionEnd.failure = platform::Error("speech.Transcriber", 3, "not when cancelled");
  Rig rig(script);
  Drained<platform::SpeechTranscriber::Result> transcribed;
  Drained<platform::SpeechDetector::Result> detected;
  runOnMain([&]() -> asio::awaitable<void> {
    try {
      // The expected start failure is swallowed so that the cancellations still run.
      co_await rig.engine->start(rig.inputs.consumer);
    } catch (const platform::Error&) {
    }
    co_await rig.engine->cancelAndFinishNow();
    // A second cancellation is accepted and recorded as its own call.
    co_await rig.engine->cancelAndFinishNow();
    transcribed = co_await drain(rig.transcriber->results());
    detected = co_await drain(rig.detector->results());
  });
  EXPECT_FALSE(transcribed.error) << "cancellation ends a sequence normally";
  EXPECT_FALSE(detected.error);
  EXPECT_EQ(rig.backend->calls(),
            (std::vector<std::string>{"makeAnalyzer", "start", "cancelAndFinishNow", "cancelAndFinishNow"}));
}

TEST(ScriptedAnalyzer, CancelStopsTakingInputs) {
  Script script;
  // Due only after one input is taken, so it never comes when cancellation precedes every input.
  script.transcriptions = {transcription("after one", 1)};
  Rig rig(script);
  runtime::OfferResult late{};
  Drained<platform::SpeechTranscriber::Result> transcribed;
  runOnMain([&]() -> asio::awaitable<void> {
    co_await rig.engine->start(rig.inputs.consumer);
    co_await rig.engine->cancelAndFinishNow();
    // Offered after the cancellation: the producer reports terminated, and the input never reaches
    // the backend.
    late = rig.inputs.producer.offer(rig.input({7}, 0));
    transcribed = co_await drain(rig.transcriber->results());
    // Finalization after cancellation returns at once.
    co_await rig.engine->finalizeAndFinishThroughEndOfInput();
  });
  EXPECT_EQ(late, runtime::OfferResult::terminated);
  EXPECT_TRUE(transcribed.elements.empty());
  EXPECT_TRUE(rig.backend->receivedInputs().empty());
}

TEST(ScriptedAnalyzer, AnalyzerThatTakesNothingLetsTheStreamFill) {
  Script script;
  // The analyzer never takes inputs, so offers pile up in the stream. "never" needs one taken
  // input and is not delivered, and the sequence end, which waits for a finalization, is brought
  // about by cancellation instead.
  script.consumeInputs = false;
  script.transcriptions = {transcription("at start", 0), transcription("never", 1)};
  script.transcriptionEnd.atFinalize = true;
  Rig rig(script);
  std::vector<runtime::OfferResult> offers;
  Drained<platform::SpeechTranscriber::Result> transcribed;
  runOnMain([&]() -> asio::awaitable<void> {
    co_await rig.engine->start(rig.inputs.consumer);
    // 17 offers go into a stream of 16: the first 16 are enqueued and the last is dropped rather
    // than waited on.
    for (int i = 0; i < 17; ++i) offers.push_back(rig.inputs.producer.offer(rig.input({1}, i)));
    co_await rig.engine->cancelAndFinishNow();
    transcribed = co_await drain(rig.transcriber->results());
  });
  ASSERT_EQ(offers.size(), 17u);
  EXPECT_EQ(std::count(offers.begin(), offers.end(), runtime::OfferResult::enqueued), 16);
  EXPECT_EQ(offers.back(), runtime::OfferResult::dropped);
  EXPECT_EQ(texts(transcribed.elements), std::vector<std::string>{"at start"});
  EXPECT_TRUE(rig.backend->receivedInputs().empty());
}

TEST(ScriptedAssets, AnswersAsScripted) {
  Script script;
  // Statuses are answered in turn and the last one is repeated, so three calls give supported,
  // downloading, downloading; after the installation request's download, the answer is
  // statusAfterDownload.
  script.assetStatuses = {AssetInventory::Status::supported, AssetInventory::Status::downloading};
  script.offerInstallationRequest = true;
  script.statusAfterDownload = AssetInventory::Status::installed;
  script.reserveResult = false;
  script.reserveAnswer = Answer::after(10);
  ScriptedBackend backend(script);
  std::vector<std::optional<platform::Locale>> locales;
  std::vector<AssetInventory::Status> statuses;
  bool reserved = true;
  bool gotRequest = false;
  runOnMain([&]() -> asio::awaitable<void> {
    // The script maps en-US and en_US to en_US and zh-CN to zh_CN, while fr-FR and the upper-case
    // EN-US find nothing.
    for (std::string wanted : {"en-US", "en_US", "zh-CN", "fr-FR", "EN-US"}) {
      locales.push_back(co_await backend.supportedLocale(platform::Locale(wanted)));
    }
    statuses.push_back(co_await backend.assetStatus({}));
    statuses.push_back(co_await backend.assetStatus({}));
    statuses.push_back(co_await backend.assetStatus({}));
    // reserve answers with reserveResult, false here, through the scripted answer.
    reserved = co_await backend.reserve(platform::Locale("en_US"));
    auto request = co_await backend.assetInstallationRequest({});
    gotRequest = request != nullptr;
    if (request) co_await request->downloadAndInstall();
    statuses.push_back(co_await backend.assetStatus({}));
  });
  const std::vector<std::optional<platform::Locale>> expectedLocales = {
      platform::Locale("en_US"), platform::Locale("en_US"), platform::Locale("zh_CN"), std::nullopt, std::nullopt};
  EXPECT_EQ(locales, expectedLocales);
  EXPECT_EQ(statuses, (std::vector<AssetInventory::Status>{AssetInventory::Status::supported,
                                                           AssetInventory::Status::downloading,
                                                           AssetInventory::Status::downloading,
                                                           AssetInventory::Status::installed}));
  EXPECT_FALSE(reserved);
  EXPECT_TRUE(gotRequest);
}

TEST(JournalLines, RoundTrip) {
  // A start of 32000/16000 is written as given, not reduced, in the journal line.
  ReceivedInput withStart{3, {0, -1, 0x1234}, CMTimeMake(32000, 16000)};
  // An input with no samples and no start writes none for the time and an empty sample field, and
  // still parses back to an equal value.
  ReceivedInput withoutStart{0, {}, std::nullopt};
  // Quoting writes the quote, backslash and line feed as \x escapes, so the value stays on one
  // line and inside its quotes.
  std::string text = journalCallLine("supportedLocale", quotedForJournal("a\"b\\c\nd")) + journalCallLine("start") +
                     journalInputLine(withStart) + journalInputLine(withoutStart);
  EXPECT_EQ(text,
            "call supportedLocale \"a\\x22b\\x5cc\\x0ad\"\ncall start\n"
            "input 3 32000/16000 0000ffff3412\ninput 0 none \n");
  Journal journal = parseJournal(text);
  EXPECT_EQ(journal.calls, (std::vector<JournalCall>{{"supportedLocale", "\"a\\x22b\\x5cc\\x0ad\""}, {"start", ""}}));
  EXPECT_EQ(journal.inputs, (std::vector<ReceivedInput>{withStart, withoutStart}));
  // A line without its line feed and a line of unknown kind each make the parse throw
  // invalid_argument.
  EXPECT_THROW(parseJournal("call start"), std::invalid_argument) << "a line without its line feed";
  EXPECT_THROW(parseJournal("noise\n"), std::invalid_argument);
}

}  // namespace
}  // namespace sayro::testing
