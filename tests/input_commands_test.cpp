// The command reader: line framing and its limit, and the reader thread over
// real pipes (order, ends, errors, EINTR, a consumer that takes nothing).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "tests/support/ScopedSignalAction.h"
#include "x86_64/CommandFramer.h"
#include "x86_64/ProbeError.h"
#include "x86_64/inputCommands.h"

namespace sayro {
void PrintTo(const InputCommand& command, std::ostream* out) {
  *out << "{type: \"" << command.type << "\"";
  if (command.seq) *out << ", seq: " << *command.seq;
  if (command.data) *out << ", data: \"" << *command.data << "\"";
  *out << "}";
}
}  // namespace sayro

namespace {

using sayro::CommandFramer;
using sayro::InputCommand;
using sayro::ProbeError;

constexpr std::size_t kLimit = CommandFramer::kPendingLimit;

// ---- Framing ---------------------------------------------------------------

std::vector<std::string> takeLines(CommandFramer& framer) {
  std::vector<std::string> lines;
  sayro::PaddedLine line;
  while (framer.nextLine(line)) lines.emplace_back(line.view());
  return lines;
}

bool append(CommandFramer& framer, const std::string& bytes) { return framer.append(bytes.data(), bytes.size()); }

TEST(CommandFramerTest, CutsAtLineFeedsOnlyAndTrimsNothing) {
  CommandFramer framer;
  ASSERT_TRUE(append(framer, "a\r\n\n b \x0B\x0D\n{\"x\":1}"));
  EXPECT_EQ(takeLines(framer), (std::vector<std::string>{"a\r", "", " b \x0B\r"}));
  EXPECT_EQ(framer.pendingSize(), 7u);
  ASSERT_TRUE(append(framer, "2\nrest"));
  EXPECT_EQ(takeLines(framer), (std::vector<std::string>{"{\"x\":1}2"}));
  EXPECT_EQ(framer.pendingSize(), 4u);
}

TEST(CommandFramerTest, LineArrivingByteByByteIsCutOnce) {
  CommandFramer framer;
  const std::string text = "{\"type\":\"end\"}\n";
  std::vector<std::string> lines;
  for (char c : text) {
    ASSERT_TRUE(framer.append(&c, 1));
    for (auto& line : takeLines(framer)) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"type\":\"end\"}"}));
  EXPECT_EQ(framer.pendingSize(), 0u);
}

struct LimitCase {
  const char* name;
  std::vector<std::string> reads;  // all but the last must be accepted
  bool lastAccepted;
};

void PrintTo(const LimitCase& testCase, std::ostream* out) { *out << testCase.name; }

class CommandFramerLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(CommandFramerLimitTest, TestsPendingInputOncePerRead) {
  const auto& c = GetParam();
  CommandFramer framer;
  for (std::size_t i = 0; i + 1 < c.reads.size(); ++i) {
    ASSERT_TRUE(append(framer, c.reads[i])) << "read " << i;
    takeLines(framer);
  }
  EXPECT_EQ(append(framer, c.reads.back()), c.lastAccepted);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, CommandFramerLimitTest,
    testing::Values(
        LimitCase{"exactlyTheLimitWaiting", {std::string(kLimit, 'a')}, true},
        LimitCase{"oneByteMore", {std::string(kLimit, 'a'), "b"}, false},
        LimitCase{"oneByteMoreInOneRead", {std::string(kLimit + 1, 'a')}, false},
        LimitCase{"lineFeedBringsTheLimit", {std::string(kLimit - 1, 'a'), "\n"}, true},
        LimitCase{"lineFeedOneByteTooLate", {std::string(kLimit, 'a'), "\n"}, false},
        LimitCase{"sameReadBringsTheLineFeed", {std::string(kLimit - 1, 'a'), "b\n"}, false},
        // The complete line in this read counts until lines are taken out.
        LimitCase{"completeLinesCountToo", {std::string(600'000, 'a') + "\n" + std::string(500'000, 'b')}, false},
        // Removed lines no longer count.
        LimitCase{"removedLinesDoNotCount", {std::string(1'000'000, 'a') + "\n", std::string(kLimit, 'b')}, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(CommandFramerTest, LineOfTheLimitLessOneIsCutWhole) {
  CommandFramer framer;
  ASSERT_TRUE(append(framer, std::string(kLimit - 1, 'x')));
  ASSERT_TRUE(append(framer, "\n"));
  const auto lines = takeLines(framer);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(kLimit - 1, 'x'));
}

// ---- The reader over pipes -------------------------------------------------

// What the consumer received: the commands, then one way the stream ended.
struct Ended {
  bool operator==(const Ended&) const = default;
};
void PrintTo(const Ended&, std::ostream* out) { *out << "normal end"; }
using End = std::variant<Ended, ProbeError, std::int64_t /* decoder code */>;

struct Outcome {
  std::vector<InputCommand> commands;
  End end;
};

Outcome drain(runtime::StreamConsumer<InputCommand>& consumer) {
  Outcome outcome;
  try {
    while (auto command = consumer.take()) outcome.commands.push_back(std::move(*command));
    outcome.end = Ended{};
  } catch (ProbeError error) {
    outcome.end = error;
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.domain(), "x86_64.InputCommandDecoder");
    outcome.end = error.code();
  }
  return outcome;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the reader is gone and the read end closed
    done += static_cast<std::size_t>(n);
  }
}

int bytesInPipe(int readEnd) {
  int count = 0;
  EXPECT_EQ(::ioctl(readEnd, FIONREAD, &count), 0);
  return count;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The reader thread is detached and anonymous; the tests find it through
// /proc as the thread asleep in read() on the pipe, with the pipe empty, so
// that it really is waiting for input. Polling /proc is an observation of
// the thread's state, not a timed wait.
pid_t awaitReaderBlockedIn(int readEnd) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "0 0x%x ", static_cast<unsigned>(readEnd));
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  for (;;) {
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (const dirent* entry = ::readdir(tasks)) {
        const pid_t tid = std::atoi(entry->d_name);
        if (tid <= 0 || tid == self) continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        if (readFile(dir + "/syscall").rfind(prefix, 0) != 0) continue;
        const std::string stat = readFile(dir + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') continue;
        if (bytesInPipe(readEnd) != 0) continue;
        ::closedir(tasks);
        return tid;
      }
      ::closedir(tasks);
    }
    std::this_thread::yield();
  }
}

class InputCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
  }

  void TearDown() override {
    closeWriteEnd();
    // The read end may be closed only once the reader will not read again:
    // its descriptor number is how the tests find a blocked reader.
    if (consumer_ && !drained_) drain(consumer_);
    ::close(readEnd_);
  }

  void start() { consumer_ = sayro::inputCommands(readEnd_); }

  Outcome finish() {
    drained_ = true;
    return drain(consumer_);
  }

  void closeWriteEnd() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
  }

  int readEnd_ = -1;
  int writeEnd_ = -1;
  runtime::StreamConsumer<InputCommand> consumer_;
  bool drained_ = false;
};

InputCommand command(std::string type, std::optional<std::int64_t> seq = std::nullopt,
                     std::optional<std::string> data = std::nullopt) {
  return InputCommand{std::move(type), seq, std::move(data)};
}

const std::string kAudioLine = R"({"type":"audio","seq":0,"data":"AQI="})";
const InputCommand kAudio = command("audio", 0, "AQI=");
const std::string kEndLine = R"({"type":"end"})";
const std::string kCancelLine = R"({"type":"cancel"})";

struct ReaderCase {
  const char* name;
  std::string input;  // written at once, then the write end is closed
  std::vector<InputCommand> commands;
  End end;
};

void PrintTo(const ReaderCase& testCase, std::ostream* out) { *out << testCase.name; }

class InputCommandsInputTest : public InputCommandsTest, public testing::WithParamInterface<ReaderCase> {};

TEST_P(InputCommandsInputTest, DeliversTheLinesThenEnds) {
  const auto& c = GetParam();
  start();
  writeAll(writeEnd_, c.input);
  closeWriteEnd();
  const auto outcome = finish();
  EXPECT_EQ(outcome.commands, c.commands);
  EXPECT_EQ(outcome.end, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputCommandsInputTest,
    testing::Values(
        ReaderCase{"twoCommandsInOneWrite", kAudioLine + "\n" + kEndLine + "\n", {kAudio, command("end")}, Ended{}},
        ReaderCase{"cancelEndsNormally", kAudioLine + "\n" + kCancelLine + "\n", {kAudio, command("cancel")},
                   Ended{}},
        ReaderCase{"carriageReturnBeforeLineFeed", kEndLine + "\r\n", {command("end")}, Ended{}},
        ReaderCase{"emptyInput", "", {}, ProbeError::interrupted},
        ReaderCase{"endWithoutLineFeed", kEndLine, {}, ProbeError::interrupted},
        ReaderCase{"inputEndsBeforeEnd", kAudioLine + "\n", {kAudio}, ProbeError::interrupted},
        ReaderCase{"emptyLineFirst", "\n" + kEndLine + "\n", {}, std::int64_t{1}},
        ReaderCase{"emptyLineStopsTheLinesAfterIt", kAudioLine + "\n\n" + kEndLine + "\n", {kAudio},
                   std::int64_t{1}},
        ReaderCase{"objectOverTwoLines", "{\"type\":\n\"end\"}\n", {}, std::int64_t{1}},
        ReaderCase{"decoderErrorPassedUnchanged", kAudioLine + "\n{\"type\":null}\n" + kEndLine + "\n", {kAudio},
                   std::int64_t{4}},
        ReaderCase{"linesAfterEndNeverDecoded", kEndLine + "\n{broken\n\n" + kAudioLine + "\n", {command("end")},
                   Ended{}},
        ReaderCase{"linesAfterCancelNeverDecoded", kCancelLine + "\n{broken\n" + kEndLine + "\n",
                   {command("cancel")}, Ended{}},
        ReaderCase{"onlyExactEndStops",
                   R"({"type":"End"})"
                   "\n"
                   R"({"type":"END"})"
                   "\n"
                   R"({"type":" end"})"
                   "\n"
                   R"({"type":"Cancel"})"
                   "\n"
                   R"({"type":"stop"})"
                   "\n" +
                       kEndLine + "\n",
                   {command("End"), command("END"), command(" end"), command("Cancel"), command("stop"),
                    command("end")},
                   Ended{}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(InputCommandsTest, CommandInOneByteReads) {
  start();
  const std::string input = kAudioLine + "\n" + kEndLine + "\n";
  for (char c : input) {
    writeAll(writeEnd_, std::string(1, c));
    // The next byte goes in only once this one was read.
    while (bytesInPipe(readEnd_) != 0) std::this_thread::yield();
  }
  const auto outcome = finish();
  EXPECT_EQ(outcome.commands, (std::vector<InputCommand>{kAudio, command("end")}));
  EXPECT_EQ(outcome.end, End{Ended{}});
}

TEST_F(InputCommandsTest, InputIsNotReadAfterEnd) {
  start();
  writeAll(writeEnd_, kEndLine + "\n");
  EXPECT_EQ(finish().end, End{Ended{}});
  writeAll(writeEnd_, "more\n");
  EXPECT_EQ(bytesInPipe(readEnd_), 5);
}

TEST_F(InputCommandsTest, ReadFailureIsInterrupted) {
  // The write end of a pipe is not open for reading.
  consumer_ = sayro::inputCommands(writeEnd_);
  const auto outcome = finish();
  EXPECT_TRUE(outcome.commands.empty());
  EXPECT_EQ(outcome.end, End{ProbeError::interrupted});
}

// Lines of a given length (without the line feed) that decode to "end".
std::string endLineOfLength(std::size_t length) {
  const std::string head = R"({"type":"end","pad":")";
  const std::string tail = "\"}";
  return head + std::string(length - head.size() - tail.size(), 'p') + tail;
}

struct LongLineCase {
  const char* name;
  std::size_t length;
  End end;
};

void PrintTo(const LongLineCase& testCase, std::ostream* out) { *out << testCase.name; }

class InputCommandsLongLineTest : public InputCommandsTest, public testing::WithParamInterface<LongLineCase> {};

// Whatever the read boundaries, the pending input peaks at the line and its
// line feed.
TEST_P(InputCommandsLongLineTest, PendingLimitOverAPipe) {
  const auto& c = GetParam();
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  start();
  std::thread writer([&, line = endLineOfLength(c.length) + "\n"] { writeAll(writeEnd_, line); });
  const auto outcome = finish();
  // Unblocks the writer if the reader stopped before taking everything.
  ::close(readEnd_);
  readEnd_ = -1;
  writer.join();
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(outcome.end, c.end);
  EXPECT_EQ(outcome.commands.size(), std::holds_alternative<Ended>(c.end) ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, InputCommandsLongLineTest,
                         testing::Values(LongLineCase{"limitLessOneWithLineFeed", kLimit - 1, Ended{}},
                                         LongLineCase{"limitWithLineFeed", kLimit, ProbeError::invalidInput}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

std::atomic<int> signalsHandled{0};
std::atomic<pid_t> signalledThread{0};

void onSignal(int) {
  signalledThread = static_cast<pid_t>(::syscall(SYS_gettid));
  ++signalsHandled;
}

TEST_F(InputCommandsTest, ReadInterruptedBySignalIsRepeated) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  signalsHandled = 0;

  start();
  const std::string line = kAudioLine + "\n";
  writeAll(writeEnd_, line.substr(0, 10));
  const pid_t reader = awaitReaderBlockedIn(readEnd_);
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), reader, SIGUSR1), 0);
  while (signalsHandled == 0) std::this_thread::yield();
  writeAll(writeEnd_, line.substr(10) + kEndLine + "\n");
  const auto outcome = finish();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(signalledThread.load(), reader);
  EXPECT_EQ(outcome.commands, (std::vector<InputCommand>{kAudio, command("end")}));
  EXPECT_EQ(outcome.end, End{Ended{}});
}

// The reader found waiting for room in the command stream: asleep, but not
// in read(), while the host's bytes wait in the pipe behind it.
void awaitReaderHeldBack(pid_t reader, int readEnd, const std::atomic<bool>& writerDone) {
  const std::string syscallFile = "/proc/self/task/" + std::to_string(reader) + "/syscall";
  for (;;) {
    ASSERT_FALSE(writerDone.load()) << "the reader took the whole input without waiting for its consumer";
    const std::string syscall = readFile(syscallFile);
    ASSERT_FALSE(syscall.empty()) << "the reader ended";
    const bool inRead = syscall.rfind("0 ", 0) == 0;
    if (!syscall.empty() && !inRead && std::isdigit(static_cast<unsigned char>(syscall[0])) &&
        bytesInPipe(readEnd) > 0) {
      return;
    }
    std::this_thread::yield();
  }
}

struct FloodCase {
  const char* name;
  std::size_t lines;
  std::size_t dataLength;  // base64 characters per audio line
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class InputCommandsFloodTest : public InputCommandsTest, public testing::WithParamInterface<FloodCase> {};

// A host that writes far more than the command stream holds while nothing is
// taken: the reader stops reading, so the pipe fills and the host's write
// waits; once the consumer takes, every command arrives, in order, and the
// stream ends normally after "end".
TEST_P(InputCommandsFloodTest, ReaderHoldsTheHostBackAndLosesNothing) {
  const auto& c = GetParam();
  sayro::testing::SigpipeIgnored sigpipeIgnored;
  start();
  const pid_t reader = awaitReaderBlockedIn(readEnd_);
  std::string input;
  std::vector<InputCommand> expected;
  const std::string data(c.dataLength, 'A');
  for (std::size_t i = 0; i < c.lines; ++i) {
    const auto seq = static_cast<std::int64_t>(i);
    input += R"({"type":"audio","seq":)" + std::to_string(seq) + R"(,"data":")" + data + "\"}\n";
    expected.push_back(command("audio", seq, data));
  }
  input += kEndLine + "\n";
  expected.push_back(command("end"));
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    writeAll(writeEnd_, input);
    writerDone = true;
  });
  awaitReaderHeldBack(reader, readEnd_, writerDone);
  const auto outcome = finish();
  // A reader that stopped early leaves the writer stuck on a full pipe.
  if (HasFatalFailure()) {
    ::close(readEnd_);
    readEnd_ = -1;
  }
  writer.join();
  EXPECT_EQ(outcome.commands, expected);
  EXPECT_EQ(outcome.end, End{Ended{}});
}

// The pipe holds 64 KiB and a read takes as much: the host's input exceeds
// both. Sixteen small commands fill the stream; so does about a second of
// audio in fewer, larger ones (two 2 s chunks' worth of text here).
INSTANTIATE_TEST_SUITE_P(Hosts, InputCommandsFloodTest,
                         testing::Values(FloodCase{"manySmallCommands", 4000, 40},
                                         FloodCase{"tenMillisecondFrames", 600, 428},
                                         FloodCase{"twoSecondChunks", 4, 85'336}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A consumer that leaves while the reader waits for room: the reader goes on
// reading to "end" and the run's end is not held up by it.
TEST_F(InputCommandsTest, ReaderWaitingForRoomGoesOnOnceTheConsumerLeaves) {
  start();
  std::string input;
  for (int i = 0; i < 4000; ++i) input += R"({"type":"audio","seq":)" + std::to_string(i) + "}\n";
  input += kEndLine + "\n";
  std::thread writer([&] { writeAll(writeEnd_, input); });
  const auto first = consumer_.take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, command("audio", 0));
  consumer_.cancel();
  drained_ = true;
  // The writer finishes only if the reader takes everything up to "end".
  writer.join();
  EXPECT_EQ(consumer_.take(), std::nullopt);
}

}  // namespace
