// Transcript state: the time conversion, and the "update" events the update
// task writes for each sequence of transcriber results.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "runtime/MainExecutor.h"
#include "x86_64/Results.h"

namespace {

using platform::CMTime;
using platform::CMTimeMake;
using platform::CMTimeRangeMake;
using Result = platform::SpeechTranscriber::Result;

// Standard output redirected into a pipe for the length of a test.
class CapturedOutput {
 public:
  // Flushes stdout first so text still buffered from earlier code is written to the real output,
  // not to the pipe. Both pipe ends are non-blocking, so take() can stop on an empty pipe instead
  // of hanging.
  CapturedOutput() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    readEnd_ = fds[0];
    // Keeps a duplicate of the real standard output so the destructor can put it back once the
    // test is done.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~CapturedOutput() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(readEnd_);
  }
  // The write end stays open as STDOUT_FILENO, so read() never returns 0 here. Once the pipe is
  // drained, the non-blocking read returns -1 and the loop stops.
  std::string take() {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd_, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
};

// Times are rounded to the nearest 1/16000 s tick, and the duration is end minus start in ticks.
// For example, 0.96 s gives 15360 ticks, so a result from 0 to 0.96 s is the range 0/16000 plus
// 15360/16000.
Result result(std::string text, double startSeconds, double endSeconds, bool isFinal) {
  const auto start = static_cast<std::int64_t>(std::llround(startSeconds * 16000));
  const auto end = static_cast<std::int64_t>(std::llround(endSeconds * 16000));
  return Result{std::move(text), CMTimeRangeMake(CMTimeMake(start, 16000), CMTimeMake(end - start, 16000)), isFinal};
}

struct UpdateRun {
  std::string output;
  // Holds the transcriber's result sink as it stood when the task ended, so a test can check the
  // confirmed records and the pending flag after the run.
  std::string error;  // what the task ended with, empty after a normal end
  std::shared_ptr<sayro::Results> results;
};

// Feeds the results to a fresh update task and runs it to its end.
UpdateRun runUpdateTask(const std::vector<Result>& delivered, std::exception_ptr endError = nullptr) {
  auto transcriber = std::make_shared<platform::SpeechTranscriber>(
      platform::Locale("en_US"), platform::SpeechTranscriber::Preset::timeIndexedProgressiveTranscription);
  // Every result is queued and the sink is finished before the task starts, so the task sees the
  // whole sequence followed by its end. A null endError gives a normal end; anything else makes
  // the sequence fail after its elements.
  for (const auto& each : delivered) transcriber->resultSink().offer(each);
  transcriber->resultSink().finish(endError);

  UpdateRun run;
  run.results = std::make_shared<sayro::Results>();
  // Created before the spawn so everything the task writes lands in the pipe. It is destroyed on
  // return, after take(), which restores stdout.
  CapturedOutput captured;
  // The completion handler turns the task's exception into a string. A platform::Error becomes
  // "domain code", any other std::exception becomes its what(), and a normal end leaves error
  // empty.
  asio::co_spawn(runtime::mainContext(), sayro::updateTask(transcriber, run.results),
                 [&](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const platform::Error& platformError) {
                     run.error = platformError.domain() + " " + std::to_string(platformError.code());
                   } catch (const std::exception& other) {
                     run.error = other.what();
                   }
                 });
  // restart() clears the stopped state left by an earlier run() on the shared context. run() then
  // returns once the task and every handler it queued have finished.
  runtime::mainContext().restart();
  runtime::mainContext().run();
  run.output = captured.take();
  return run;
}

// Builds one expected event line with the keys in alphabetical order and a trailing newline. The
// text is pasted in verbatim, so callers pass it already escaped as it should appear in the JSON.
std::string update(int deleteCount, int startIndex, const std::string& id, const std::string& text, bool isFinal,
                   int startMs, int endMs) {
  return "{\"deleteCount\":" + std::to_string(deleteCount) + ",\"event\":\"update\",\"segments\":[{\"endMs\":" +
         std::to_string(endMs) + ",\"final\":" + (isFinal ? "true" : "false") + ",\"id\":\"" + id +
         "\",\"startMs\":" + std::to_string(startMs) + ",\"text\":\"" + text +
         "\"}],\"startIndex\":" + std::to_string(startIndex) + "}\n";
}

struct UpdateCase {
  const char* name;
  std::vector<Result> delivered;
  std::string expectedOutput;
  // The ids expected in results->confirmed after the run, in order. pendingAfter is the expected
  // pending flag.
  std::vector<std::string> confirmedIds;
  bool pendingAfter;
};

// Makes gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const UpdateCase& testCase, std::ostream* out) { *out << testCase.name; }

class UpdateTaskTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTaskTest, WritesOneEditPerResult) {
  const auto& c = GetParam();
  auto run = runUpdateTask(c.delivered);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.output, c.expectedOutput);
  std::vector<std::string> ids;
  for (const auto& record : run.results->confirmed) ids.push_back(record.id);
  EXPECT_EQ(ids, c.confirmedIds);
  EXPECT_EQ(run.results->pending, c.pendingAfter);
}

// The expected lines follow one pattern. A non-final segment is replaced by the next result with
// deleteCount 1 at the same startIndex. startIndex and the number in the id equal the count of
// confirmed segments. In final_final, "a" confirms native-0, so "b" arrives at startIndex 1 as
// native-1. In the empty_final_text case, an empty final text is still counted.
INSTANTIATE_TEST_SUITE_P(
    Sequences, UpdateTaskTest,
    ::testing::Values(
        UpdateCase{"none", {}, "", {}, false},
        UpdateCase{"progressive_progressive_final",
                   {result("go", 0, 0.8, false), result("go for", 0, 0.9, false), result("go forward", 0, 0.96, true)},
                   update(0, 0, "native-0", "go", false, 0, 800) + update(1, 0, "native-0", "go for", false, 0, 900) +
                       update(1, 0, "native-0", "go forward", true, 0, 960),
                   {"native-0"},
                   false},
        UpdateCase{"final_final",
                   {result("a", 0, 1, true), result("b", 1, 2, true)},
                   update(0, 0, "native-0", "a", true, 0, 1000) + update(0, 1, "native-1", "b", true, 1000, 2000),
                   {"native-0", "native-1"},
                   false},
        UpdateCase{"final_then_progressive",
                   {result("a", 0, 1, true), result("b", 1, 1.5, false)},
                   update(0, 0, "native-0", "a", true, 0, 1000) + update(0, 1, "native-1", "b", false, 1000, 1500),
                   {"native-0"},
                   true},
        UpdateCase{"empty_final_text_counts_for_later_ids",
                   {result("", 0, 0.5, true), result("x", 0.5, 1, false)},
                   update(0, 0, "native-0", "", true, 0, 500) + update(0, 1, "native-1", "x", false, 500, 1000),
                   {"native-0"},
                   true},
        UpdateCase{"identical_results_twice",
                   {result("same", 0, 1, false), result("same", 0, 1, false)},
                   update(0, 0, "native-0", "same", false, 0, 1000) + update(1, 0, "native-0", "same", false, 0, 1000),
                   {},
                   true},
        UpdateCase{"progressive_replaces_progressive_without_overlap",
                   {result("early", 0, 1, false), result("late", 5, 6, false)},
                   update(0, 0, "native-0", "early", false, 0, 1000) + update(1, 0, "native-0", "late", false, 5000, 6000),
                   {},
                   true}),
    [](const auto& param) { return std::string(param.param.name); });

// The error comes after "a", so the event and the confirmed record for "a" remain, and the handler
// reports the error's domain and code.
TEST(UpdateTaskEndTest, SequenceErrorEndsTheTaskAndKeepsTheStateReached) {
  auto run = runUpdateTask({result("a", 0, 1, true)},
                           std::make_exception_ptr(platform::Error("test.domain", 7, "analysis failed")));
  EXPECT_EQ(run.error, "test.domain 7");
  EXPECT_EQ(run.output, update(0, 0, "native-0", "a", true, 0, 1000));
  ASSERT_EQ(run.results->confirmed.size(), 1u);
}

TEST(UpdateTaskEndTest, TimeThatCannotBeConvertedEndsTheTaskWithoutAnEvent) {
  // A start of INT64_MAX seconds cannot be expressed in 64-bit milliseconds. The task ends with
  // domain x86_64.Results, code 1, and "never" is not processed.
  Result huge{"far", CMTimeRangeMake(CMTimeMake(std::numeric_limits<std::int64_t>::max(), 1), CMTimeMake(1, 1)), true};
  auto run = runUpdateTask({result("a", 0, 1, false), huge, result("never", 2, 3, true)});
  EXPECT_EQ(run.error, "x86_64.Results 1");
  EXPECT_EQ(run.output, update(0, 0, "native-0", "a", false, 0, 1000));
  // The failing result was final, yet nothing was recorded, because the task ended before writing
  // its event.
  EXPECT_TRUE(run.results->confirmed.empty());
}

TEST(UpdateTaskEndTest, EndThatCannotBeComputedEndsTheTaskWithoutAnEvent) {
  const std::int64_t maxValue = std::numeric_limits<std::int64_t>::max();
  const std::int32_t maxTimescale = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    platform::CMTimeRange range;  // a start that converts, an end that does not exist
  };
  // For each case the start converts but the end does not. INT64_MAX/1e9 s is about 9.2e9 ms, yet
  // adding one tick overflows the value. INT64_MAX/2 thousandths cannot be rescaled to the 16000
  // timescale. The product of the two timescales exceeds 32 bits. A zero timescale has no defined
  // value.
  const std::vector<Case> cases = {
      {"sum beyond 64 bits", CMTimeRangeMake(CMTimeMake(maxValue, 1000000000), CMTimeMake(1, 1000000000))},
      {"rescale beyond 64 bits", CMTimeRangeMake(CMTimeMake(0, 16000), CMTimeMake(maxValue / 2, 1000))},
      {"common timescale beyond 32 bits",
       CMTimeRangeMake(CMTimeMake(1, maxTimescale), CMTimeMake(1, maxTimescale - 1))},
      {"duration without a timescale", CMTimeRangeMake(CMTimeMake(16000, 16000), CMTimeMake(16000, 0))},
  };
  // Each case gets a fresh task and results, so an earlier case's state cannot mask a later one.
  for (const auto& c : cases) {
    Result broken{"end", c.range, true};
    auto run = runUpdateTask({result("a", 0, 1, false), broken, result("never", 2, 3, true)});
    EXPECT_EQ(run.error, "x86_64.Results 1") << c.name;
    EXPECT_EQ(run.output, update(0, 0, "native-0", "a", false, 0, 1000)) << c.name;
    EXPECT_TRUE(run.results->confirmed.empty()) << c.name;
  }
}

TEST(UpdateTaskEndTest, EndOnMixedTimescalesIsExact) {
  // 1/3 s + 1/2 s = 5/6 s: 833 ms, not the 666 ms of a truncated rescale.
  Result mixed{"mixed", CMTimeRangeMake(CMTimeMake(1, 3), CMTimeMake(1, 2)), true};
  auto run = runUpdateTask({mixed});
  EXPECT_EQ(run.error, "");
  // The start of 1/3 s is truncated to 333 ms, the same toward-zero rule MillisecondsTest checks.
  EXPECT_EQ(run.output, update(0, 0, "native-0", "mixed", true, 333, 833));
}

// The confirmed record keeps the raw text. Only the event line escapes it: "/" becomes "\/", a
// newline becomes "\n" and a quote becomes "\"".
TEST(UpdateTaskEndTest, RecordKeepsTextUnchangedAndEscapesOnlyInTheLine) {
  auto run = runUpdateTask({result("a/b\nc \"d\"", 0, 1, true)});
  EXPECT_EQ(run.output, update(0, 0, "native-0", "a\\/b\\nc \\\"d\\\"", true, 0, 1000));
  ASSERT_EQ(run.results->confirmed.size(), 1u);
  EXPECT_EQ(run.results->confirmed[0].text, "a/b\nc \"d\"");
}

// Five detector results are queued and the sink is finished with an error. The drain task must
// consume all of them without writing to stdout and end with that same error.
TEST(DetectorDrainTaskTest, TakesEveryResultAndWritesNothing) {
  auto detector = std::make_shared<platform::SpeechDetector>(platform::SpeechDetector::DetectionOptions{}, true);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(detector->resultSink().offer({CMTimeRangeMake(CMTimeMake(i, 1), CMTimeMake(1, 1)), true}),
              runtime::OfferResult::enqueued);
  }
  detector->resultSink().finish(std::make_exception_ptr(platform::Error("test.detector", 3, "failed")));
  CapturedOutput captured;
  std::string ended;
  // Only a platform::Error is caught here, so any other ending leaves ended empty and fails the
  // last check.
  asio::co_spawn(runtime::mainContext(), sayro::detectorDrainTask(detector), [&](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const platform::Error& e) {
      ended = e.domain();
    }
  });
  runtime::mainContext().restart();
  runtime::mainContext().run();
  EXPECT_EQ(captured.take(), "");
  EXPECT_EQ(ended, "test.detector");
}

struct TimeCase {
  CMTime time;
  std::int64_t expected;
};

// Results are truncated toward zero, not rounded. 16077/16000 s is 1004.8125 ms and gives 1004,
// while -15/10000 s is -1.5 ms and gives -1, not -2.
TEST(MillisecondsTest, TruncatesTowardZero) {
  const std::vector<TimeCase> cases = {
      {CMTimeMake(1005, 1000), 1004},          // 1.005 s is 1004.9999999999999 ms as a double
      {CMTimeMake(16077, 16000), 1004},        // 1.0048125 s
      {CMTimeMake(-15, 10000), -1},            // -0.0015 s
      {CMTimeMake(0, 16000), 0},
      {CMTimeMake(32000, 16000), 2000},
      {CMTimeMake(-32000, 16000), -2000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sayro::milliseconds(c.time), c.expected) << c.time.value << "/" << c.time.timescale;
  }
}

// Each refused time must throw platform::Error rather than return a wrapped or saturated value.
TEST(MillisecondsTest, RefusesWhatDoesNotFitSixtyFourBits) {
  const std::vector<CMTime> refused = {
      CMTimeMake(std::numeric_limits<std::int64_t>::max(), 1),  // far beyond 2^63 ms
      CMTimeMake(std::numeric_limits<std::int64_t>::min(), 1),
      CMTimeMake(1, 0),                                       // no timescale: NaN seconds
      CMTimeMake(std::numeric_limits<std::int64_t>::max(), 1000),  // rounds to 2^63 ms: one past the range
  };
  for (const auto& time : refused) {
    EXPECT_THROW(sayro::milliseconds(time), platform::Error) << time.value << "/" << time.timescale;
  }
  // The largest values still accepted: -2^52 s is exact as a double, and times 1000 it stays well
  // inside 64 bits.
  EXPECT_EQ(sayro::milliseconds(CMTimeMake(-(std::int64_t{1} << 52), 1)), -(std::int64_t{1} << 52) * 1000);
}

}  // namespace
