// The event writer: the exact line format, failed serialization, whole lines
// on descriptor 1 under concurrent writers, and the writing exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Error.h"
#include "tests/support/ChildProcess.h"
#include "x86_64/ProbeError.h"
#include "x86_64/output.h"

namespace sayro {
namespace {

using testing::ChildOutcome;
using testing::describe;
using testing::runInChild;

// The tests use these messages to check that the writer passes text through as raw UTF-8. Each
// character of each message takes three bytes, which is where the byte counts in
// ChineseMessagesAreRawUtf8 come from.
const std::string kTimeoutMessage = "系统语音识别等待超时";
const std::string kErrorMessage = "系统语音识别未完成，请重试或检查语言资源";
const std::string kUnsupportedReason = "当前系统或语言不支持原生识别";

// One table row: the event name and fields given to serializeEvent, and the exact line it must
// return, without a trailing line feed. The name also becomes the test's suffix.
struct LineCase {
  std::string name;
  std::string event;
  Fields fields;
  std::string expected;
};

// Builds a segment with its five keys out of sorted order, so the expected lines show that keys
// are sorted inside nested objects and list elements too.
Fields segment(std::string text, bool final, std::int64_t startMs, std::int64_t endMs) {
  return {{"id", "native-0"}, {"text", std::move(text)}, {"final", final}, {"startMs", startMs}, {"endMs", endMs}};
}

std::vector<LineCase> lineCases() {
  return {
      {"ReadyHasOnlyTheEventKey", "ready", {}, R"({"event":"ready"})"},
      {"TimeoutLine", "error", {{"code", "timeout"}, {"message", kTimeoutMessage}},
       R"({"code":"timeout","event":"error","message":")" + kTimeoutMessage + R"("})"},
      {"ErrorLineBeginsWithCodeAndEndsWithNativeCode", "error",
       {{"nativeCode", 2}, {"message", kErrorMessage}, {"domain", "x86_64.ProbeError"}, {"code", "invalidInput"}},
       R"({"code":"invalidInput","domain":"x86_64.ProbeError","event":"error","message":")" + kErrorMessage +
           R"(","nativeCode":2})"},
      {"UnsupportedLine", "availability", {{"state", "unsupported"}, {"reason", kUnsupportedReason}},
       R"({"event":"availability","reason":")" + kUnsupportedReason + R"(","state":"unsupported"})"},
      {"UpdateKeysSortedInsideAndOut", "update",
       {{"startIndex", 0}, {"segments", std::vector<Fields>{segment("T3", true, 0, 960)}}, {"deleteCount", 1}},
       R"({"deleteCount":1,"event":"update","segments":[{"endMs":960,"final":true,"id":"native-0","startMs":0,"text":"T3"}],"startIndex":0})"},
      {"IntegersAreNotBooleans", "update",
       {{"deleteCount", 0}, {"startIndex", 1}, {"segments", std::vector<Fields>{segment("", false, -1, 0)}}},
       R"({"deleteCount":0,"event":"update","segments":[{"endMs":0,"final":false,"id":"native-0","startMs":-1,"text":""}],"startIndex":1})"},
      {"EmptyResultTranscript", "result",
       {{"transcript",
         Fields{{"text", ""}, {"segments", std::vector<Fields>{}}, {"language", "en-US"}, {"durationMs", 0}}}},
       R"({"event":"result","transcript":{"durationMs":0,"language":"en-US","segments":[],"text":""}})"},
      {"SlashIsEscaped", "x", {{"text", "a/b//"}}, R"({"event":"x","text":"a\/b\/\/"})"},
      {"QuoteAndBackslashAreEscaped", "x", {{"text", "say \"hi\" \\ bye"}},
       R"({"event":"x","text":"say \"hi\" \\ bye"})"},
      {"NamedControlEscapes", "x", {{"text", "a\nb\rc\td\be\ff"}}, R"({"event":"x","text":"a\nb\rc\td\be\ff"})"},
      {"OtherControlsAsUnicodeEscapes", "x", {{"text", std::string("\x01\x1f\x00z", 4)}},
       R"({"event":"x","text":"\u0001\u001f\u0000z"})"},
      {"DeleteAndNonAsciiStayRaw", "x", {{"text", "\x7f é 😀 \xe2\x80\xa8"}},
       "{\"event\":\"x\",\"text\":\"\x7f é 😀 \xe2\x80\xa8\"}"},
      {"IntegerExtremes", "x",
       {{"a", std::numeric_limits<std::int64_t>::min()}, {"b", std::numeric_limits<std::int64_t>::max()}},
       R"({"a":-9223372036854775808,"b":9223372036854775807,"event":"x"})"},
      {"KeysSortedByBytes", "x", {{"b", 1}, {"B", 2}, {"a", 3}, {"aa", 4}, {"é", 5}},
       R"({"B":2,"a":3,"aa":4,"b":1,"event":"x","é":5})"},
      {"EventFieldIsReplaced", "ready", {{"event", "other"}}, R"({"event":"ready"})"},
  };
}

// Lets gtest print a failing case by its name instead of dumping the struct.
void PrintTo(const LineCase& testCase, std::ostream* out) { *out << testCase.name; }

class LineFormat : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineFormat, SerializesExactly) {
  const auto& c = GetParam();
  // A nullopt stops the case at the assertion below, before the dereference.
  auto line = serializeEvent(c.event, c.fields);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, c.expected);
}

// gtest needs test names that are valid identifiers and unique, so each case's name must be
// written that way.
INSTANTIATE_TEST_SUITE_P(Events, LineFormat, ::testing::ValuesIn(lineCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

// The bytes between the quotation marks around `key`'s value.
std::size_t valueBytes(const std::string& line, const std::string& key) {
  auto start = line.find("\"" + key + "\":\"");
  // A key that is not found gives 0 instead of doing arithmetic on npos.
  if (start == std::string::npos) return 0;
  // Skips the opening quote, the key, the closing quote, the colon and the value's opening quote.
  // For key "message" that is 7 + 4 = 11 bytes past the match.
  start += key.size() + 4;
  // The length runs to the next quotation mark, so it is right only for values that contain no
  // escaped quote.
  return line.find('"', start) - start;
}

// Two braces (2), "event" in quotes (7), the colon (1) and "ready" in quotes (7) make 17 bytes.
TEST(LineFormatSizes, ReadyIsSeventeenBytes) { EXPECT_EQ(serializeEvent("ready")->size(), 17u); }

TEST(LineFormatSizes, ChineseMessagesAreRawUtf8) {
  struct Case {
    std::string text;
    std::size_t bytes;
  };
  for (const auto& c : {Case{kTimeoutMessage, 30}, Case{kErrorMessage, 60}, Case{kUnsupportedReason, 42}}) {
    auto line = serializeEvent("x", {{"message", c.text}});
    ASSERT_TRUE(line);
    EXPECT_EQ(valueBytes(*line, "message"), c.bytes) << *line;
    EXPECT_EQ(line->find("\\u"), std::string::npos) << *line;
  }
}

TEST(LineFormatFailure, InvalidUtf8AnywhereGivesNothing) {
  // Every malformed sequence makes the whole serialization fail, whether it sits in a value, a
  // key, a nested object or a list element. No partial or repaired line comes back.
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"lone continuation byte", {{"text", "a\x80"}}},
      {"truncated sequence", {{"text", "\xe7\xb3"}}},
      {"overlong slash", {{"text", "\xc0\xaf"}}},
      {"surrogate", {{"text", "\xed\xa0\x80"}}},
      {"beyond U+10FFFF", {{"text", "\xf4\x90\x80\x80"}}},
      {"in a key", {{"k\xff", 1}}},
      {"in a nested object", {{"transcript", Fields{{"text", "\xff"}}}}},
      {"in a list element", {{"segments", std::vector<Fields>{{{"text", "ok"}}, {{"text", "\xfe"}}}}}},
  };
  for (const auto& [name, fields] : cases) {
    EXPECT_FALSE(serializeEvent("x", fields).has_value()) << name;
  }
  // The event name itself is checked too, through the overload that takes no fields.
  EXPECT_FALSE(serializeEvent("\xff").has_value()) << "in the event name";
}

TEST(Output, WritesTheLineAndOneLineFeedToDescriptorOne) {
  // ::_exit skips atexit handlers and static destructors, so only bytes that output already wrote
  // to descriptor 1 reach the parent.
  ChildOutcome outcome = runInChild([] {
    output("ready");
    output("x", {{"text", "two\nlines"}});
    ::_exit(0);
  });
  // The newline inside the second value is escaped, so each event still takes exactly one line,
  // ended by the one line feed output adds.
  EXPECT_EQ(outcome.standardOutput, "{\"event\":\"ready\"}\n{\"event\":\"x\",\"text\":\"two\\nlines\"}\n")
      << describe(outcome);
  // The first line feed sits at index 17, just after the 17-byte ready line, so output adds
  // nothing before it.
  EXPECT_EQ(outcome.standardOutput.find('\n'), 17u) << "ready takes 18 bytes with its line feed";
  EXPECT_EQ(outcome.standardError, "");
}

TEST(Output, DropsAnUnserializableEventAndCarriesOn) {
  ChildOutcome outcome = runInChild([] {
    // This event cannot be serialized, so output writes nothing for it, and the next call still
    // writes normally.
    output("x", {{"text", "\xff"}});
    output("ready");
    ::_exit(0);
  });
  EXPECT_EQ(outcome.standardOutput, "{\"event\":\"ready\"}\n") << describe(outcome);
}

TEST(OutputAndExit, WritesTheLineThenExitsWithTheStatus) {
  struct Case {
    Fields fields;
    int status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"code", "timeout"}}, 2, "{\"code\":\"timeout\",\"event\":\"error\"}\n"},
      {{{"code", "\xff"}}, 1, ""},  // nothing written, the status still stands
  };
  for (const auto& c : cases) {
    // outputAndExit ends the child, so each case needs a child of its own. Capturing c by
    // reference works because runInChild is called while c is alive.
    ChildOutcome outcome = runInChild([&] { outputAndExit("error", c.fields, c.status); });
    EXPECT_EQ(outcome.standardOutput, c.expected) << describe(outcome);
    EXPECT_EQ(outcome.exitStatus, c.status) << describe(outcome);
  }
}

// Registered as the test program starts, before any line is written, so
// exit() runs it after tearing down whatever the writer set up on first use:
// the order an engine's exit() meets the hook that reports it.
std::atomic<bool> exitHookArmed{false};
// Does nothing unless the child has armed it, so the parent test process and other children exit
// as usual. Once armed, it calls errorExit from inside exit() with a platform::Error.
void reportFromExitHook() {
  if (exitHookArmed.load()) errorExit(std::make_exception_ptr(platform::Error("test.engine", 5, "exited")));
}
// std::atexit returns 0 on success. The test asserts this before relying on the hook.
const bool exitHookRegistered = std::atexit(reportFromExitHook) == 0;

TEST(OutputAndExit, WritesTheErrorLineFromAnExitHookRegisteredBeforeTheFirstLine) {
  ASSERT_TRUE(exitHookRegistered);
  ChildOutcome outcome = runInChild([] {
    output("ready", {{"text", "é"}});
    // The hook is armed only after the first line is written, so any first-use setup of the writer
    // has already happened when exit() runs the hook.
    exitHookArmed.store(true);
    // The child asks for status 0, but the hook's errorExit runs during this exit and the test
    // expects status 1.
    std::exit(0);
  });
  // The platform::Error is reported with code internal, its domain and native code, and the fixed
  // message in place of its own text.
  const std::string errorLine = R"({"code":"internal","domain":"test.engine","event":"error","message":")" +
                                kErrorMessage + R"(","nativeCode":5})";
  EXPECT_EQ(outcome.standardOutput, "{\"event\":\"ready\",\"text\":\"é\"}\n" + errorLine + "\n") << describe(outcome);
  EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
  EXPECT_EQ(outcome.standardError, "");
}

// Lines far larger than a pipe's atomic write, so only the writer's lock
// keeps them whole.
std::string bigText(int thread, int index) {
  // Each text is over 20000 bytes. The thread is told apart by its letter and the index by the
  // length and the suffix: thread 2, index 3 gives 20003 'c' characters followed by "/3".
  return std::string(20000 + index, static_cast<char>('a' + thread)) + "/" + std::to_string(index);
}

std::set<std::string> splitLines(const std::string& text, bool& endsWithLineFeed) {
  // A set drops order and duplicates. A last line with no line feed is still collected, which is
  // why the trailing line feed is reported separately.
  std::set<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.insert(line);
  endsWithLineFeed = !text.empty() && text.back() == '\n';
  return lines;
}

TEST(OutputConcurrency, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  ChildOutcome outcome = runInChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // 8 threads times 40 lines give 320 distinct lines. A torn write would leave a fragment
        // that is not in the expected set.
        for (int i = 0; i < kLines; ++i) output("x", {{"text", bigText(t, i)}});
      });
    }
    for (auto& thread : threads) thread.join();
    ::_exit(0);
  });
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.standardError;
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    // The expected lines come from serializeEvent in the parent, so the comparison checks that
    // output wrote exactly those bytes for each event.
    for (int i = 0; i < kLines; ++i) expected.insert(*serializeEvent("x", {{"text", bigText(t, i)}}));
  }
  bool endsWithLineFeed = false;
  auto lines = splitLines(outcome.standardOutput, endsWithLineFeed);
  EXPECT_TRUE(endsWithLineFeed);
  EXPECT_EQ(lines, expected);
}

TEST(OutputConcurrency, NothingFollowsTheExitLine) {
  ChildOutcome outcome = runInChild([] {
    std::atomic<int> written{0};
    for (int t = 0; t < 4; ++t) {
      // Detached writers loop forever, so they are still writing when outputAndExit runs.
      std::thread([t, &written] {
        for (int i = 0;; ++i) {
          // i % 50 keeps the text lengths bounded while the loop runs on.
          output("x", {{"text", bigText(t, i % 50)}});
          ++written;
        }
      }).detach();
    }
    while (written.load() < 20) std::this_thread::yield();
    outputAndExit("error", {{"code", "timeout"}}, 2);
  });
  ASSERT_EQ(outcome.exitStatus, 2) << outcome.standardError;
  const std::string exitLine = "{\"code\":\"timeout\",\"event\":\"error\"}\n";
  ASSERT_GE(outcome.standardOutput.size(), exitLine.size());
  // The exit line must be the very last bytes: no writer's line gets in after it.
  EXPECT_EQ(outcome.standardOutput.substr(outcome.standardOutput.size() - exitLine.size()), exitLine);
  bool endsWithLineFeed = false;
  for (const auto& line : splitLines(outcome.standardOutput, endsWithLineFeed)) {
    // Every other line must begin with the writer prefix and end with its closing brace, which
    // shows that the exit did not cut a line short.
    if (line + "\n" == exitLine) continue;
    ASSERT_EQ(line.rfind("{\"event\":\"x\",\"text\":\"", 0), 0u) << line.substr(0, 80);
    ASSERT_EQ(line.back(), '}') << line.substr(line.size() - 80);
  }
}

}  // namespace
}  // namespace sayro
