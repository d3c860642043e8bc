// The recognition run as the whole program in a child on the scripted
// backend: set-up, the command loop, updates, the result and the teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Journal.h"
#include "tests/support/runDriver.h"
#include "tests/support/base64Encode.h"

namespace sayro {
namespace {

using platform::AssetInventory;
using platform::CMTimeMake;
using platform::CMTimeRangeMake;
using testing::Answer;
using testing::ChildInput;
using testing::describe;
using testing::parseJournal;
using testing::Script;
using testing::ScriptedTranscription;

// The argument list for a recognition run in en-US.
const std::vector<std::string> kRecognize = {"sayro", "recognize", "en-US"};
const std::string kReady = "{\"event\":\"ready\"}\n";

std::string probeError(const std::string& code, int nativeCode) {
  return "{\"code\":\"" + code + "\",\"domain\":\"x86_64.ProbeError\",\"event\":\"error\",\"message\":"
         "\"系统语音识别未完成，请重试或检查语言资源\",\"nativeCode\":" + std::to_string(nativeCode) + "}\n";
}
const std::string kInvalidInput = probeError("invalidInput", 2);
const std::string kInterrupted = probeError("interrupted", 3);
const std::string kCancelled = probeError("cancelled", 4);

std::string internalError(const std::string& domain, int code) {
  return "{\"code\":\"internal\",\"domain\":\"" + domain + "\",\"event\":\"error\",\"message\":"
         "\"系统语音识别未完成，请重试或检查语言资源\",\"nativeCode\":" + std::to_string(code) + "}\n";
}

// `count` bytes whose samples count up from `first`, low byte first.
std::string pcm(std::size_t count, int first = 1) {
  // For example, pcm(4, 7) gives bytes 07 00 08 00: samples 7 and 8. An odd count ends with a low
  // byte only.
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    // i / 2 is the sample index, so both bytes of a sample come from the same value. The uint16_t
    // cast wraps any value outside its range.
    const auto sample = static_cast<std::uint16_t>(first + static_cast<int>(i / 2));
    bytes += static_cast<char>(i % 2 == 0 ? sample & 0xff : sample >> 8);
  }
  return bytes;
}

std::string audio(long seq, std::size_t bytes, int first = 1) {
  // seq is written as given, so cases can send negative, skipped or repeated numbers.
  return "{\"type\":\"audio\",\"seq\":" + std::to_string(seq) + ",\"data\":\"" +
         testing::base64Encode(pcm(bytes, first)) + "\"}\n";
}

const std::string kEnd = "{\"type\":\"end\"}\n";
const std::string kCancel = "{\"type\":\"cancel\"}\n";

// durationMs is the only number. segments is spliced in as raw text, already formatted by
// segment(). language echoes the en-US argument.
std::string result(long durationMs, const std::string& segments = "", const std::string& text = "") {
  return "{\"event\":\"result\",\"transcript\":{\"durationMs\":" + std::to_string(durationMs) +
         ",\"language\":\"en-US\",\"segments\":[" + segments + "],\"text\":\"" + text + "\"}}\n";
}

std::string segment(const std::string& id, const std::string& text, bool isFinal, long startMs, long endMs) {
  return "{\"endMs\":" + std::to_string(endMs) + ",\"final\":" + (isFinal ? "true" : "false") + ",\"id\":\"" + id +
         "\",\"startMs\":" + std::to_string(startMs) + ",\"text\":\"" + text + "\"}";
}

// The update's one record replaces deleteCount segments starting at startIndex.
std::string update(int deleteCount, int startIndex, const std::string& record) {
  return "{\"deleteCount\":" + std::to_string(deleteCount) + ",\"event\":\"update\",\"segments\":[" + record +
         "],\"startIndex\":" + std::to_string(startIndex) + "}\n";
}

ScriptedTranscription transcription(std::string text, long startMs, long endMs, bool isFinal, long afterInputs,
                                    bool atFinalize = false) {
  // Times use a 16000 timescale at 16 units per millisecond: startMs 30 and endMs 40 become start
  // 480 and duration 160. afterInputs and atFinalize go to the scripted backend as given.
  return ScriptedTranscription{
      std::move(text), CMTimeRangeMake(CMTimeMake(startMs * 16, 16000), CMTimeMake((endMs - startMs) * 16, 16000)),
      isFinal, afterInputs, atFinalize};
}

struct RunCase {
  std::string name;
  std::string input;
  std::string expectedOutput;
  int expectedStatus;
  Script script = {};
  bool closeInput = true;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

void expectRun(const RunCase& c) {
  // Every run uses the same recognize arguments; only the input, the script and whether input is
  // closed vary.
  auto outcome = testing::runDriverInChild(c.script, kRecognize, ChildInput{c.input, c.closeInput});
  EXPECT_EQ(outcome.standardOutput, c.expectedOutput) << describe(outcome);
  EXPECT_EQ(outcome.exitStatus, c.expectedStatus) << describe(outcome);
  EXPECT_EQ(outcome.standardError, "");
}

class CommandLoopTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(CommandLoopTest, EndsAsExpected) { expectRun(GetParam()); }

// A malformed command gives ready, one error line and status 1. Input that closes before end gives
// interrupted; cancel gives cancelled. Sizes: 64000 bytes are 32000 samples, 2000 ms, the largest
// chunk accepted, while 64002 bytes are refused. Durations round down at 16 samples per
// millisecond, so 15 samples give 0 ms and 17 give 1 ms.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLoopTest,
    ::testing::Values(
        RunCase{"InputAlreadyClosed", "", kReady + kInterrupted, 1},
        RunCase{"EndFirst", kEnd, kReady + result(0), 0},
        RunCase{"EndWithSeqAndDataIsAnOrdinaryEnd", "{\"type\":\"end\",\"seq\":9,\"data\":\"!!\"}\n",
                kReady + result(0), 0},
        RunCase{"CancelFirst", kCancel, kReady + kCancelled, 1},
        RunCase{"CancelWithSeqAndData", "{\"type\":\"cancel\",\"seq\":0,\"data\":\"AAA=\"}\n", kReady + kCancelled, 1},
        RunCase{"CancelAfterAudio", audio(0, 320) + kCancel, kReady + kCancelled, 1},
        RunCase{"ClosedAfterChunksWithoutEnd", audio(0, 320) + audio(1, 320), kReady + kInterrupted, 1},
        RunCase{"ClosedWithEndNotYetEndedByALineFeed", "{\"type\":\"end\"}", kReady + kInterrupted, 1},
        RunCase{"UnknownType", "{\"type\":\"pause\"}\n", kReady + kInvalidInput, 1},
        RunCase{"TypeInAnotherCase", "{\"type\":\"END\"}\n", kReady + kInvalidInput, 1},
        RunCase{"CancelInAnotherCase", "{\"type\":\"Cancel\"}\n", kReady + kInvalidInput, 1},
        RunCase{"EmptyType", "{\"type\":\"\"}\n", kReady + kInvalidInput, 1},
        RunCase{"AudioWithoutSeq", "{\"type\":\"audio\",\"data\":\"AAA=\"}\n", kReady + kInvalidInput, 1},
        RunCase{"FirstSeqOne", audio(1, 2), kReady + kInvalidInput, 1},
        RunCase{"NegativeSeq", audio(-1, 2), kReady + kInvalidInput, 1},
        RunCase{"SeqRepeated", audio(0, 2) + audio(0, 2), kReady + kInvalidInput, 1},
        RunCase{"AudioWithoutData", "{\"type\":\"audio\",\"seq\":0}\n", kReady + kInvalidInput, 1},
        RunCase{"AudioWithNullData", "{\"type\":\"audio\",\"seq\":0,\"data\":null}\n", kReady + kInvalidInput, 1},
        RunCase{"EmptyData", "{\"type\":\"audio\",\"seq\":0,\"data\":\"\"}\n", kReady + kInvalidInput, 1},
        RunCase{"DataWithABlank", "{\"type\":\"audio\",\"seq\":0,\"data\":\"AAAA AAAA\"}\n", kReady + kInvalidInput, 1},
        RunCase{"DataWithALineBreakEscape", "{\"type\":\"audio\",\"seq\":0,\"data\":\"AAAA\\nAAAA\"}\n",
                kReady + kInvalidInput, 1},
        RunCase{"DataNotBase64", "{\"type\":\"audio\",\"seq\":0,\"data\":\"!!!!\"}\n", kReady + kInvalidInput, 1},
        RunCase{"OneByte", audio(0, 1), kReady + kInvalidInput, 1},
        RunCase{"ThreeBytes", audio(0, 3), kReady + kInvalidInput, 1},
        RunCase{"TwoBytesAccepted", audio(0, 2) + kEnd, kReady + result(0), 0},
        RunCase{"MaximumChunkAccepted", audio(0, 64000) + kEnd, kReady + result(2000), 0},
        RunCase{"OverTheMaximum", audio(0, 64002), kReady + kInvalidInput, 1},
        RunCase{"FifteenSamplesAreZeroMilliseconds", audio(0, 30) + kEnd, kReady + result(0), 0},
        RunCase{"SeventeenSamplesAreOneMillisecond", audio(0, 34) + kEnd, kReady + result(1), 0},
        RunCase{"CommandThatIsNotJson", "not json\n", kReady + internalError("x86_64.InputCommandDecoder", 1), 1},
        RunCase{"EmptyLine", "\n" + kEnd, kReady + internalError("x86_64.InputCommandDecoder", 1), 1},
        RunCase{"LinesAfterEndAreNotRead", kEnd + "garbage\n", kReady + result(0), 0},
        RunCase{"AudioAfterAnInvalidChunkNeverCounts", audio(0, 3) + audio(0, 2) + kEnd, kReady + kInvalidInput, 1}),
    [](const auto& param) { return param.param.name; });

TEST(CommandLoopFeedTest, ChunksReachTheAnalyzerInOrderWithTheirStartTimes) {
  auto outcome = testing::runDriverInChild(Script{}, kRecognize,
                                           ChildInput{audio(0, 64000, 1) + audio(1, 64000, 100) + audio(2, 4, 7) + kEnd});
  ASSERT_EQ(outcome.exitStatus, 0) << describe(outcome);
  EXPECT_EQ(outcome.standardOutput, kReady + result(4000));
  auto journal = parseJournal(outcome.journal);
  ASSERT_EQ(journal.inputs.size(), 3u);
  // Each chunk starts where the previous one ended, counted in samples: 0, 32000, then 64000.
  const std::vector<std::pair<std::int64_t, std::uint32_t>> expected = {{0, 32000}, {32000, 32000}, {64000, 2}};
  const std::vector<int> firstSamples = {1, 100, 7};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& input = journal.inputs[i];
    ASSERT_TRUE(input.startTime.has_value());
    EXPECT_EQ(input.startTime->value, expected[i].first) << i;
    EXPECT_EQ(input.startTime->timescale, 16000) << i;
    EXPECT_EQ(input.frameLength, expected[i].second) << i;
    ASSERT_EQ(input.samples.size(), expected[i].second);
    EXPECT_EQ(input.samples.front(), firstSamples[i]);
    // The samples count up by one from each chunk's first value. A last sample equal to first +
    // frameLength - 1 shows the bytes were decoded low byte first, with none lost.
    EXPECT_EQ(input.samples.back(), firstSamples[i] + static_cast<int>(expected[i].second) - 1);
  }
  // The analyzer is built over the transcriber and a medium detector, prepared for 16 kHz mono 16-bit.
  EXPECT_EQ(journal.detailOf("makeAnalyzer"),
            std::optional<std::string>("[transcriber \"en_US\", detector medium reportResults]"));
  EXPECT_EQ(journal.detailOf("prepareToAnalyze"), std::optional<std::string>("int16 16000 1 noninterleaved"));
}

struct FloodCase {
  std::string name;
  std::size_t chunkBytes;
  int chunks;
  // expectedEnd holds the lines that follow "ready".
  std::string last;  // the line after the chunks
  std::string expectedEnd;  // what follows "ready"
  int expectedStatus;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class HostRunsAheadTest : public ::testing::TestWithParam<FloodCase> {};

// Every line written at once to an analyzer that takes an input every 2 ms:
// the host is held back, never refused, and every chunk reaches the
// analyzer in order.
TEST_P(HostRunsAheadTest, SlowAnalyzerHoldsTheHostBack) {
  const auto& c = GetParam();
  Script script;
  script.inputIntervalMilliseconds = 2;
  std::string input;
  // Chunk seq starts with sample value seq, which the journal check below uses to confirm the
  // order.
  for (int seq = 0; seq < c.chunks; ++seq) input += audio(seq, c.chunkBytes, seq);
  auto outcome = testing::runDriverInChild(script, kRecognize, ChildInput{input + c.last});
  EXPECT_EQ(outcome.standardOutput, kReady + c.expectedEnd) << describe(outcome);
  EXPECT_EQ(outcome.exitStatus, c.expectedStatus);
  // The journal is checked only for runs that completed.
  if (c.expectedStatus != 0) return;
  const auto journal = parseJournal(outcome.journal);
  ASSERT_EQ(journal.inputs.size(), static_cast<std::size_t>(c.chunks));
  // Each chunk starts at its index times its frame count. For example, 320-byte chunks are 160
  // frames, so chunk 5 starts at 800.
  const auto frames = static_cast<std::int64_t>(c.chunkBytes / 2);
  for (std::size_t i = 0; i < journal.inputs.size(); ++i) {
    const auto& received = journal.inputs[i];
    ASSERT_TRUE(received.startTime.has_value());
    EXPECT_EQ(received.startTime->value, static_cast<std::int64_t>(i) * frames) << i;
    ASSERT_FALSE(received.samples.empty());
    EXPECT_EQ(received.samples.front(), static_cast<int>(i)) << i;
  }
}

// 300 one-sample chunks are 300 samples, which rounds down to 18 ms. 300 chunks of 160 samples are
// 48000 samples, 3000 ms. 12 chunks of 32000 samples give 24000 ms.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostRunsAheadTest,
    ::testing::Values(FloodCase{"OneSampleChunks", 2, 300, kEnd, result(18), 0},
                      FloodCase{"TenMillisecondFrames", 320, 300, kEnd, result(3000), 0},
                      FloodCase{"TwoSecondChunks", 64000, 12, kEnd, result(24000), 0},
                      // The cancel is reached once the chunks ahead of it are taken.
                      FloodCase{"CancelBehindTheChunks", 320, 300, kCancel, kCancelled, 1}),
    [](const auto& param) { return param.param.name; });

Script withTranscriptions(std::vector<ScriptedTranscription> transcriptions) {
  Script script;
  script.transcriptions = std::move(transcriptions);
  return script;
}

Script failingTranscriber(bool endsEarly) {
  // One final segment "A" is delivered before the transcriber's end fails with this
  // platform::Error.
  Script script = withTranscriptions({transcription("A", 0, 100, true, 0)});
  script.transcriptionEnd.failure = platform::Error("test.transcriber", 21, "transcriber failed");
  // endsEarly decides whether the scripted failure is tied to finalization.
  script.transcriptionEnd.atFinalize = !endsEarly;
  return script;
}

Script failingDetector() {
  Script script;
  // The detector produces no segments; only its end fails.
  script.detectionEnd.failure = platform::Error("test.detector", 22, "detector failed");
  return script;
}

// Takes a pointer to one Answer member of Script, so the same helper can make preparation, start
// or finalization fail with the given domain and code.
Script failingAt(Answer Script::*answer, const std::string& domain, int code) {
  Script script;
  script.*answer = Answer::fail(domain, code);
  return script;
}

Script assetsMissing() {
  Script script;
  // Supported but not installed, so recognition stops with needsAssets before writing ready.
  script.assetStatuses = {AssetInventory::Status::supported};
  return script;
}

class RunLifecycleTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunLifecycleTest, EndsAsExpected) { expectRun(GetParam()); }

// UpdatesThenResult: three transcriptions of native-0 each replace the last (deleteCount 1 at
// index 0), and a final native-1 is appended at index 1. The result keeps only final segments, and
// its text joins them. Duration is 960 bytes, 480 samples, 30 ms. On cancel, the transcriber's
// error is dropped in favour of cancelled.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, RunLifecycleTest,
    ::testing::Values(
        RunCase{"UpdatesThenResult",
                audio(0, 320) + audio(1, 320) + audio(2, 320) + kEnd,
                kReady + update(0, 0, segment("native-0", "go", false, 0, 10)) +
                    update(1, 0, segment("native-0", "go for", false, 0, 20)) +
                    update(1, 0, segment("native-0", "go forward", true, 0, 30)) +
                    update(0, 1, segment("native-1", " ten", true, 30, 40)) +
                    result(30, segment("native-0", "go forward", true, 0, 30) + "," +
                                   segment("native-1", " ten", true, 30, 40),
                           "go forward ten"),
                0,
                withTranscriptions({transcription("go", 0, 10, false, 1), transcription("go for", 0, 20, false, 2),
                                    transcription("go forward", 0, 30, true, 3),
                                    transcription(" ten", 30, 40, true, 0, true)})},
        RunCase{"ProgressiveOnlyGivesAnEmptyResult", audio(0, 320) + kEnd,
                kReady + update(0, 0, segment("native-0", "maybe", false, 0, 10)) + result(10), 0,
                withTranscriptions({transcription("maybe", 0, 10, false, 1)})},
        RunCase{"AssetsMissingBeforeReady", kEnd, probeError("needsAssets", 1), 1, assetsMissing()},
        RunCase{"PreparationFails", kEnd, internalError("test.prepare", 11), 1,
                failingAt(&Script::prepareAnswer, "test.prepare", 11)},
        RunCase{"StartFails", kEnd, internalError("test.start", 12), 1,
                failingAt(&Script::startAnswer, "test.start", 12)},
        RunCase{"FinalizationFails", audio(0, 2) + kEnd, kReady + internalError("test.finalize", 13), 1,
                failingAt(&Script::finalizeAnswer, "test.finalize", 13)},
        RunCase{"UpdateTaskErrorReportedOnTheEndPath", kEnd,
                kReady + update(0, 0, segment("native-0", "A", true, 0, 100)) + internalError("test.transcriber", 21),
                1, failingTranscriber(false)},
        RunCase{"UpdateTaskErrorMetFirstOnTheEndPathEvenWhenItFailedEarly", kEnd,
                kReady + update(0, 0, segment("native-0", "A", true, 0, 100)) + internalError("test.transcriber", 21),
                1, failingTranscriber(true)},
        RunCase{"DetectorTaskErrorReportedOnTheEndPath", kEnd, kReady + internalError("test.detector", 22), 1,
                failingDetector()},
        RunCase{"TaskErrorDiscardedByTheTeardown", kCancel,
                kReady + update(0, 0, segment("native-0", "A", true, 0, 100)) + kCancelled, 1,
                failingTranscriber(true)}),
    [](const auto& param) { return param.param.name; });

struct CallsCase {
  // The case's name, its backend script and input, and the platform calls it must make.
  std::string name;
  Script script;
  std::string input;
  std::vector<std::string> expectedCalls;
};

void PrintTo(const CallsCase& c, std::ostream* os) { *os << c.name; }

class RunCallsTest : public ::testing::TestWithParam<CallsCase> {};

TEST_P(RunCallsTest, CallsThePlatformInOrder) {
  const auto& c = GetParam();
  auto outcome = testing::runDriverInChild(c.script, kRecognize, ChildInput{c.input});
  // Only the call order is checked here; the output lines are covered by the tests above.
  EXPECT_EQ(parseJournal(outcome.journal).callNames(), c.expectedCalls) << describe(outcome);
}

// The calls every run makes, with assets installed, up to preparing the analyzer.
const std::vector<std::string> kUntilAnalyzer = {"isAvailable", "supportedLocale", "status", "makeAnalyzer",
                                                 "prepareToAnalyze"};

// Takes calls by value, so kUntilAnalyzer is copied and left unchanged.
std::vector<std::string> then(std::vector<std::string> calls, const std::vector<std::string>& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// A failed preparation is not followed by a cancel, while a failed start or a failed finalize is.
// Missing assets stop the calls after status.
INSTANTIATE_TEST_SUITE_P(
    Calls, RunCallsTest,
    ::testing::Values(
        CallsCase{"AssetsMissingMakesNothing", assetsMissing(), kEnd, {"isAvailable", "supportedLocale", "status"}},
        CallsCase{"PreparationFailureIsNotCancelled", failingAt(&Script::prepareAnswer, "p", 1), kEnd, kUntilAnalyzer},
        CallsCase{"FailedStartIsCancelled", failingAt(&Script::startAnswer, "s", 1), kEnd,
                  then(kUntilAnalyzer, {"start", "cancelAndFinishNow"})},
        CallsCase{"EndFinalizes", Script{}, kEnd, then(kUntilAnalyzer, {"start", "finalize"})},
        CallsCase{"CancelCancels", Script{}, kCancel, then(kUntilAnalyzer, {"start", "cancelAndFinishNow"})},
        CallsCase{"FailedFinalizationIsCancelledToo", failingAt(&Script::finalizeAnswer, "f", 1), kEnd,
                  then(kUntilAnalyzer, {"start", "finalize", "cancelAndFinishNow"})}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace sayro
