// The descriptors real hosts hand over: non-blocking pipes on standard input
// and output (whole lines, nothing lost), a host that stops reading (the time
// limit still holds, also while a flooding host is held back), standard
// output that cannot be written, and standard descriptors closed at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/execution_context.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SpeechBackend.h"
#include "runtime/ContinuousClock.h"
#include "runtime/MainExecutor.h"
#include "runtime/writeAll.h"
#include "tests/support/ChildWithDescriptors.h"
#include "tests/support/ScriptedBackend.h"
#include "tests/support/ScopedSignalAction.h"
#include "tests/support/base64Encode.h"
#include "x86_64/ProbeError.h"
#include "x86_64/inputCommands.h"
#include "x86_64/output.h"
#include "x86_64/runProgram.h"
#include "x86_64/watchdog.h"

namespace sayro {
namespace {

using namespace std::chrono_literals;
using testing::ChildWithDescriptors;
using testing::kClosedInChild;
using testing::OwnedPipe;
using testing::Script;
using testing::setNonBlocking;
using testing::ScopedSignalAction;
using testing::SigpipeIgnored;
using testing::StandardDescriptors;

constexpr int kSmallPipe = 4096;
const std::string kReady = "{\"event\":\"ready\"}\n";
const std::string kEnd = "{\"type\":\"end\"}\n";

// ---------------------------------------------------------------- helpers

std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Bytes that differ from their neighbours, so that a lost, doubled or moved
// piece shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// Fills the pipe to the last byte with 'f'; leaves O_NONBLOCK set on the
// write end. Returns the number of bytes written.
std::size_t fillPipe(int writeEnd) {
  setNonBlocking(writeEnd, true);
  std::size_t filled = 0;
  const std::string page(4096, 'f');
  for (std::size_t piece : {page.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(writeEnd, page.data(), piece);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      break;
    }
  }
  return filled;
}

// Everything up to the end of the pipe; a failure if that takes longer than
// `within`.
std::string readToEnd(int readEnd, std::chrono::seconds within = 60s) {
  std::string text;
  std::vector<char> buffer(65536);
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the pipe did not reach its end in time";
      return text;
    }
    pollfd fd{readEnd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(readEnd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// What the pipe holds right now, without waiting for more.
std::string readWaiting(int readEnd) {
  setNonBlocking(readEnd, true);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Blocking writes of the whole text, as a host writes its commands.
void send(int writeEnd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(writeEnd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + " (no line feed)");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Compares line by line and names the first difference: outputs of many
// kilobytes are unreadable as a whole.
::testing::AssertionResult sameLines(const std::string& received, const std::string& expected) {
  if (received == expected) return ::testing::AssertionSuccess();
  const auto got = linesOf(received);
  const auto want = linesOf(expected);
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto result = ::testing::AssertionFailure();
  result << got.size() << " lines received, " << want.size() << " expected; first difference at line " << i + 1;
  result << "\n  received: " << (i < got.size() ? got[i] : "(nothing)");
  result << "\n  expected: " << (i < want.size() ? want[i] : "(nothing)");
  return result;
}

// The system call a thread of this process is in, by number; -1 when none
// can be told.
long currentSystemCall(pid_t thread) {
  const std::string text = readText("/proc/self/task/" + std::to_string(thread) + "/syscall");
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  return std::stol(text);
}

bool waitsInPoll(pid_t thread) {
  const long call = currentSystemCall(thread);
  return call == SYS_poll || call == SYS_ppoll;
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::atomic<int> signalsHandled{0};
void countSignal(int) { ++signalsHandled; }

// A handler installed without SA_RESTART: a blocked poll fails with EINTR.
class SignalCounted : public ScopedSignalAction {
 public:
  SignalCounted() : ScopedSignalAction(SIGUSR1, countSignal) {}
};

// ------------------------------------------------- writeAll, non-blocking

struct WriteAllCase {
  const char* name;
  bool fillFirst;         // the pipe is full before writeAll starts
  std::size_t size;       // bytes handed to writeAll
  std::size_t readPiece;  // the late reader's read size
  int signalsWhileWaiting;
};

void PrintTo(const WriteAllCase& c, std::ostream* out) { *out << c.name; }

class WriteAllNonBlockingTest : public ::testing::TestWithParam<WriteAllCase> {};

// The writer meets a full pipe and waits in poll; only then does the reader
// start draining. Everything arrives, in order, after what was there.
TEST_P(WriteAllNonBlockingTest, DeliversEveryByteToALateReader) {
  const auto& c = GetParam();
  SignalCounted counted;
  OwnedPipe pipe;
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
  setNonBlocking(pipe.writeEnd(), true);
  const std::size_t filled = c.fillFirst ? fillPipe(pipe.writeEnd()) : 0;
  const std::string bytes = pattern(c.size);

  std::atomic<pid_t> writerThread{0};
  std::atomic<bool> writerDone{false};
  bool written = false;
  std::thread writer([&] {
    writerThread = threadId();
    written = runtime::writeAll(pipe.writeEnd(), bytes);
    writerDone = true;
    pipe.closeWriteEnd();
  });
  auto awaitWriterWaiting = [&] {
    while (writerThread == 0 || (!writerDone && !waitsInPoll(writerThread))) std::this_thread::yield();
  };
  awaitWriterWaiting();
  for (int i = 0; i < c.signalsWhileWaiting && !writerDone; ++i) {
    const int before = signalsHandled;
    if (::syscall(SYS_tgkill, ::getpid(), writerThread.load(), SIGUSR1) != 0) {
      ADD_FAILURE() << "the writer could not be signalled: " << std::strerror(errno);
      break;
    }
    while (signalsHandled == before && !writerDone) std::this_thread::yield();
    awaitWriterWaiting();
  }
  EXPECT_FALSE(writerDone) << "writeAll returned before the reader took anything";

  std::string received;
  std::vector<char> buffer(c.readPiece);
  for (;;) {
    const ssize_t n = ::read(pipe.readEnd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  writer.join();

  EXPECT_TRUE(written);
  ASSERT_EQ(received.size(), filled + bytes.size());
  EXPECT_EQ(received.substr(0, filled), std::string(filled, 'f'));
  EXPECT_TRUE(received.compare(filled, std::string::npos, bytes) == 0) << "bytes lost, doubled or out of order";
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, WriteAllNonBlockingTest,
    ::testing::Values(WriteAllCase{"BufferLargerThanThePipe", false, 64 * 1024 + 3, 65536, 0},
                      WriteAllCase{"ShortLineIntoAFullPipe", true, 100, 65536, 0},
                      WriteAllCase{"ReaderTakesSmallPieces", true, 20000, 7, 0},
                      WriteAllCase{"SignalsWhileItWaits", true, 10000, 65536, 3}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(WriteAllNonBlocking, ReaderGoneWhileItWaitsIsAFailure) {
  SigpipeIgnored sigpipeIgnored;
  OwnedPipe pipe;
  fillPipe(pipe.writeEnd());
  std::atomic<pid_t> writerThread{0};
  std::atomic<bool> writerDone{false};
  bool written = true;
  std::thread writer([&] {
    writerThread = threadId();
    written = runtime::writeAll(pipe.writeEnd(), "{\"event\":\"ready\"}\n");
    writerDone = true;
  });
  while (writerThread == 0 || (!writerDone && !waitsInPoll(writerThread))) std::this_thread::yield();
  pipe.closeReadEnd();
  writer.join();
  EXPECT_FALSE(written);
}

// ------------------------------------------- the command reader, non-blocking

struct SlowInputCase {
  const char* name;
  std::vector<std::string> pieces;  // written one by one, with pauses between
  bool hangUp;                      // the write end is closed after the last piece
  std::vector<std::string> types;   // of the commands delivered, in order
  std::optional<ProbeError> error;  // how the stream ends; nothing: normally
};

void PrintTo(const SlowInputCase& c, std::ostream* out) { *out << c.name; }

class InputCommandsNonBlockingTest : public ::testing::TestWithParam<SlowInputCase> {};

TEST_P(InputCommandsNonBlockingTest, WaitsForInputInsteadOfEnding) {
  const auto& c = GetParam();
  OwnedPipe pipe;
  setNonBlocking(pipe.readEnd(), true);
  auto consumer = inputCommands(pipe.readEnd());
  for (const auto& piece : c.pieces) {
    // Longer than the reader needs to drain the pipe and find it empty.
    std::this_thread::sleep_for(50ms);
    send(pipe.writeEnd(), piece);
  }
  if (c.hangUp) {
    std::this_thread::sleep_for(50ms);
    pipe.closeWriteEnd();
  }
  std::vector<std::string> types;
  std::optional<ProbeError> error;
  try {
    while (auto command = consumer.take()) types.push_back(command->type);
  } catch (ProbeError thrown) {
    error = thrown;
  }
  EXPECT_EQ(types, c.types);
  EXPECT_EQ(error, c.error);
}

const std::string kAudioLine = "{\"type\":\"audio\",\"seq\":0,\"data\":\"AQI=\"}\n";

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputCommandsNonBlockingTest,
    ::testing::Values(
        SlowInputCase{"CommandsArrivingInPieces",
                      {kAudioLine.substr(0, 11), kAudioLine.substr(11), kEnd},
                      false,
                      {"audio", "end"},
                      std::nullopt},
        SlowInputCase{"HangUpWhileItWaitsIsTheEndOfInput", {kAudioLine}, true, {"audio"}, ProbeError::interrupted}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ------------------------------------- whole runs on the scripted backend

std::function<void()> driver(Script script, std::vector<std::string> arguments) {
  return [script = std::move(script), arguments = std::move(arguments)] {
    // The parent may have used the main executor: the child needs its own
    // reactor descriptors.
    runtime::mainContext().notify_fork(asio::execution_context::fork_child);
    platform::installBackend(std::make_unique<testing::ScriptedBackend>(script));
    runProgram(arguments);
  };
}

const std::vector<std::string> kRecognize = {"sayro", "recognize", "en-US"};

// 100 ms of 16 kHz audio: what a microphone hands over at a time.
constexpr std::size_t kChunkBytes = 3200;
constexpr int kChunks = 10;

std::string audio(int seq) {
  return "{\"type\":\"audio\",\"seq\":" + std::to_string(seq) + ",\"data\":\"" +
         testing::base64Encode(pattern(kChunkBytes)) + "\"}\n";
}

// `perChunk` final results after each chunk, each its own 5 ms segment, and
// the lines the program writes for them.
struct ManyResults {
  Script script;
  std::string expectedOutput;
};

ManyResults manyFinalResults(int perChunk) {
  ManyResults run;
  std::string segments, text;
  int index = 0;
  for (int chunk = 1; chunk <= kChunks; ++chunk) {
    for (int i = 0; i < perChunk; ++i, ++index) {
      const std::string words = " word" + std::to_string(index);
      const long startMs = index * 5L;
      run.script.transcriptions.push_back(testing::ScriptedTranscription{
          words, platform::CMTimeRangeMake(platform::CMTimeMake(startMs * 16, 16000), platform::CMTimeMake(80, 16000)),
          true, chunk, false});
      const std::string segment = "{\"endMs\":" + std::to_string(startMs + 5) + ",\"final\":true,\"id\":\"native-" +
                                  std::to_string(index) + "\",\"startMs\":" + std::to_string(startMs) +
                                  ",\"text\":\"" + words + "\"}";
      run.expectedOutput += "{\"deleteCount\":0,\"event\":\"update\",\"segments\":[" + segment +
                            "],\"startIndex\":" + std::to_string(index) + "}\n";
      segments += (segments.empty() ? "" : ",") + segment;
      text += words;
    }
  }
  run.expectedOutput = kReady + run.expectedOutput + "{\"event\":\"result\",\"transcript\":{\"durationMs\":" +
                       std::to_string(kChunks * 100) + ",\"language\":\"en-US\",\"segments\":[" + segments +
                       "],\"text\":\"" + text + "\"}}\n";
  return run;
}

// The host streams at the pace of speech and reads nothing until it has sent
// "end"; by then the lines far exceed the pipe, so the program's writes keep
// meeting a full non-blocking pipe.
TEST(NonBlockingStandardOutput, HostThatReadsLateReceivesEveryLine) {
  SigpipeIgnored sigpipeIgnored;
  const auto run = manyFinalResults(20);
  ASSERT_GT(run.expectedOutput.size(), 5u * kSmallPipe);
  OwnedPipe input, output, error;
  ASSERT_EQ(::fcntl(output.writeEnd(), F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
  setNonBlocking(output.writeEnd(), true);
  auto child = ChildWithDescriptors::run({input.readEnd(), output.writeEnd(), error.writeEnd()},
                                         driver(run.script, kRecognize));
  input.closeReadEnd();
  output.closeWriteEnd();
  error.closeWriteEnd();

  for (int seq = 0; seq < kChunks; ++seq) {
    send(input.writeEnd(), audio(seq));
    std::this_thread::sleep_for(100ms);
  }
  send(input.writeEnd(), kEnd);
  const std::string received = readToEnd(output.readEnd());
  const auto end = child.wait(10s);

  EXPECT_EQ(end.exitStatus, 0) << describe(end);
  EXPECT_TRUE(sameLines(received, run.expectedOutput));
  EXPECT_EQ(readToEnd(error.readEnd()), "");
}

// Commands come in pieces with pauses between them, as from a host that
// writes as it goes; each pause finds the non-blocking input empty.
TEST(NonBlockingStandardInput, CommandsFedSlowlyGiveANormalResult) {
  SigpipeIgnored sigpipeIgnored;
  const auto run = manyFinalResults(1);
  OwnedPipe input, output, error;
  setNonBlocking(input.readEnd(), true);
  auto child = ChildWithDescriptors::run({input.readEnd(), output.writeEnd(), error.writeEnd()},
                                         driver(run.script, kRecognize));
  input.closeReadEnd();
  output.closeWriteEnd();
  error.closeWriteEnd();
  std::string received;
  std::thread reader([&received, fd = output.readEnd()] { received = readToEnd(fd); });

  for (int seq = 0; seq < kChunks; ++seq) {
    const std::string line = audio(seq);
    // The first chunk's line arrives in two pieces.
    const std::size_t split = seq == 0 ? line.size() / 2 : 0;
    if (split > 0) {
      send(input.writeEnd(), std::string_view(line).substr(0, split));
      std::this_thread::sleep_for(50ms);
    }
    send(input.writeEnd(), std::string_view(line).substr(split));
    std::this_thread::sleep_for(100ms);
  }
  send(input.writeEnd(), kEnd);
  const auto end = child.wait(30s);
  reader.join();

  EXPECT_EQ(end.exitStatus, 0) << describe(end);
  EXPECT_TRUE(sameLines(received, run.expectedOutput));
  EXPECT_EQ(readToEnd(error.readEnd()), "");
}

// ------------------------------------------ a host that stops reading

struct StalledOutputCase {
  const char* name;
  bool nonBlocking;  // O_NONBLOCK on the full standard output
  std::chrono::seconds limit;
  std::function<void()> body;
};

void PrintTo(const StalledOutputCase& c, std::ostream* out) { *out << c.name; }

Script lookupNeverAnswers() {
  Script script;
  script.supportedLocaleAnswer = testing::Answer::hang();
  return script;
}

// Another line holds the line lock, stuck in its write, when the limit
// passes.
void watchdogBehindAStuckLine() {
  std::thread([] { output("ready"); }).detach();
  runtime::CancellationFlag notCancelled;
  watchdogBody(1s, notCancelled);
}

// ThreadSanitizer sleeps a second in _exit (its atexit_sleep_ms) before the
// process really ends.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kSanitizerExitDelay{1};
#else
constexpr std::chrono::seconds kSanitizerExitDelay{0};
#endif

class StalledOutputTest : public ::testing::TestWithParam<StalledOutputCase> {};

// Standard output is full before the start and never read: the process still
// ends with status 2 about a second after its limit, and no line or piece of
// one reaches the pipe.
TEST_P(StalledOutputTest, TimeLimitHolds) {
  const auto& c = GetParam();
  OwnedPipe input, output, error;
  const std::size_t filled = fillPipe(output.writeEnd());
  setNonBlocking(output.writeEnd(), c.nonBlocking);
  auto child = ChildWithDescriptors::run({input.readEnd(), output.writeEnd(), error.writeEnd()}, c.body);
  input.closeReadEnd();
  output.closeWriteEnd();
  error.closeWriteEnd();

  const auto end = child.wait(c.limit + 10s);
  EXPECT_EQ(end.exitStatus, 2) << describe(end);
  EXPECT_GE(end.elapsed, c.limit) << describe(end);
  EXPECT_LE(end.elapsed, c.limit + 2s + kSanitizerExitDelay) << describe(end);
  EXPECT_EQ(readWaiting(output.readEnd()), std::string(filled, 'f'));
  EXPECT_EQ(readWaiting(error.readEnd()), "");
}

// The probe cases take the real 15 seconds of the "probe" limit.
INSTANTIATE_TEST_SUITE_P(
    Hosts, StalledOutputTest,
    ::testing::Values(
        StalledOutputCase{"ProbeOnABlockingPipe", false, 15s, driver(lookupNeverAnswers(), {"sayro", "probe", "zh-CN"})},
        StalledOutputCase{"ProbeOnANonBlockingPipe", true, 15s,
                          driver(lookupNeverAnswers(), {"sayro", "probe", "zh-CN"})},
        StalledOutputCase{"LineLockHeldOnABlockingPipe", false, 1s, watchdogBehindAStuckLine},
        StalledOutputCase{"LineLockHeldOnANonBlockingPipe", true, 1s, watchdogBehindAStuckLine}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ------------------------------------ the built program, descriptors closed

struct ClosedCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program's path
  std::vector<int> closed;             // of 0, 1 and 2
  // Sent once the program waits for input; then its descriptors are checked
  // first. Only where standard input is open and the mode reads it.
  std::optional<std::string> input;
  std::optional<std::string> expectedOutput;  // where descriptor 1 is open
  int expectedStatus;
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }

bool isClosed(const ClosedCase& c, int descriptor) {
  return std::find(c.closed.begin(), c.closed.end(), descriptor) != c.closed.end();
}

// Whether a thread of the process sits in read() on descriptor 0, which
// happens only once the run has started and its reader waits for input.
bool awaitReadingInput(pid_t pid, std::chrono::seconds within) {
  namespace fs = std::filesystem;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code failed;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
      if (readText(task.path() / "syscall").rfind("0 0x0 ", 0) == 0) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string descriptorTarget(pid_t pid, int descriptor) {
  std::error_code failed;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor),
                                              failed);
  return failed ? "(none: " + failed.message() + ")" : target.string();
}

class ClosedDescriptorsTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptorsTest, ProgramRunsOnDevNullInstead) {
  SigpipeIgnored sigpipeIgnored;
  const auto& c = GetParam();
  OwnedPipe input, output, error;
  StandardDescriptors descriptors{isClosed(c, 0) ? kClosedInChild : input.readEnd(),
                                  isClosed(c, 1) ? kClosedInChild : output.writeEnd(),
                                  isClosed(c, 2) ? kClosedInChild : error.writeEnd()};
  std::vector<std::string> arguments = {SAYRO_BINARY};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  auto child = ChildWithDescriptors::execute(descriptors, arguments);
  input.closeReadEnd();
  output.closeWriteEnd();
  error.closeWriteEnd();

  if (c.input) {
    ASSERT_TRUE(awaitReadingInput(child.pid(), 60s)) << "the run never read its input";
    for (int descriptor : c.closed) {
      EXPECT_EQ(descriptorTarget(child.pid(), descriptor), "/dev/null") << "descriptor " << descriptor;
    }
    send(input.writeEnd(), *c.input);
  }
  input.closeWriteEnd();
  const std::string received = readToEnd(output.readEnd());
  const std::string errors = readToEnd(error.readEnd());
  const auto end = child.wait(60s);

  EXPECT_EQ(end.exitStatus, c.expectedStatus) << describe(end);
  if (c.expectedOutput) {
    EXPECT_EQ(received, *c.expectedOutput);
  }
  EXPECT_EQ(errors, "");
}

const std::string kEnglishReady = "{\"event\":\"availability\",\"locale\":\"en_US\",\"state\":\"ready\"}\n";
const std::string kInterrupted =
    "{\"code\":\"interrupted\",\"domain\":\"x86_64.ProbeError\",\"event\":\"error\",\"message\":"
    "\"系统语音识别未完成，请重试或检查语言资源\",\"nativeCode\":3}\n";

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ClosedDescriptorsTest,
    ::testing::Values(
        ClosedCase{"ProbeWithInputAndErrorClosed", {"probe", "en-US"}, {0, 2}, std::nullopt, kEnglishReady, 0},
        ClosedCase{"ProbeWithOutputClosed", {"probe", "en-US"}, {1}, std::nullopt, std::nullopt, 0},
        ClosedCase{"ProbeWithAllThreeClosed", {"probe", "en-US"}, {0, 1, 2}, std::nullopt, std::nullopt, 0},
        // Empty input, not another descriptor's bytes.
        ClosedCase{"RecognizeWithInputClosed", {"recognize", "en-US"}, {0}, std::nullopt, kReady + kInterrupted, 1},
        ClosedCase{"RecognizeWithOutputClosed", {"recognize", "en-US"}, {1}, kEnd, std::nullopt, 0},
        ClosedCase{"RecognizeWithOutputAndErrorClosed", {"recognize", "en-US"}, {1, 2}, kEnd, std::nullopt, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ------------------------------- a host that floods and never reads

// The driver with a watchdog of a short limit beside the mode's own, which
// for a recognition run is far longer than a test should take.
std::function<void()> driverWithLimit(Script script, std::chrono::seconds limit) {
  return [script = std::move(script), limit] {
    runtime::mainContext().notify_fork(asio::execution_context::fork_child);
    platform::installBackend(std::make_unique<testing::ScriptedBackend>(script));
    auto watchdog = startWatchdog(limit);
    runProgram(kRecognize);
  };
}

struct FloodedCase {
  const char* name;
  bool outputStuck;  // the program's own lines fill standard output too
};

void PrintTo(const FloodedCase& c, std::ostream* out) { *out << c.name; }

class FloodedInputTest : public ::testing::TestWithParam<FloodedCase> {};

// An analyzer that never takes input and a host that writes audio without
// end and never reads: the run holds the host back, holds a bounded amount
// of its input, and still ends with status 2 about a second after its limit.
TEST_P(FloodedInputTest, TimeLimitHoldsWhileTheHostIsHeldBack) {
  SigpipeIgnored sigpipeIgnored;
  const auto& c = GetParam();
  constexpr auto kLimit = 2s;
  Script script;
  script.consumeInputs = false;
  if (c.outputStuck) {
    // Delivered at the start, far more than the small pipe takes.
    for (int i = 0; i < 200; ++i) {
      script.transcriptions.push_back(testing::ScriptedTranscription{
          std::string(100, 'w'), platform::CMTimeRangeMake(platform::CMTimeMake(0, 16000), platform::CMTimeMake(16, 16000)),
          false, 0, false});
    }
  }
  OwnedPipe input, output, error;
  ASSERT_EQ(::fcntl(output.writeEnd(), F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
  auto child = ChildWithDescriptors::run({input.readEnd(), output.writeEnd(), error.writeEnd()},
                                         driverWithLimit(script, kLimit));
  input.closeReadEnd();
  output.closeWriteEnd();
  error.closeWriteEnd();

  std::size_t taken = 0;
  std::thread host([&taken, fd = input.writeEnd()] {
    for (int seq = 0;; ++seq) {
      const std::string line = audio(seq);
      std::string_view rest = line;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the program has ended
        rest.remove_prefix(static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
      }
    }
  });
  const auto end = child.wait(kLimit + 10s);
  host.join();

  EXPECT_EQ(end.exitStatus, 2) << describe(end);
  EXPECT_GE(end.elapsed, kLimit) << describe(end);
  EXPECT_LE(end.elapsed, kLimit + 2s + kSanitizerExitDelay) << describe(end);
  // The pipe, one read, the two streams: a few hundred kilobytes at most.
  EXPECT_LT(taken, std::size_t{1} << 20);
  const std::string received = readWaiting(output.readEnd());
  if (!c.outputStuck) {
    EXPECT_EQ(received, kReady + "{\"code\":\"timeout\",\"event\":\"error\",\"message\":\"系统语音识别等待超时\"}\n");
  } else {
    EXPECT_EQ(received.rfind(kReady, 0), 0u);
  }
  EXPECT_EQ(readWaiting(error.readEnd()), "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, FloodedInputTest,
                         ::testing::Values(FloodedCase{"OutputWithRoom", false}, FloodedCase{"OutputStuck", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ------------------------------------ standard output that takes nothing

struct FailedOutputCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program's path
  bool toDevFull;  // else a pipe whose reader has gone
  bool sigpipeIgnored;  // by the host, which the program inherits
  int expectedStatus;  // -1: ended by the signal
  int expectedSignal;
};

void PrintTo(const FailedOutputCase& c, std::ostream* out) { *out << c.name; }

class FailedOutputTest : public ::testing::TestWithParam<FailedOutputCase> {};

// A line that cannot be written fails the run at once: the host cannot have
// its events. A host that has closed its end has gone, and SIGPIPE keeps its
// default.
TEST_P(FailedOutputTest, EndsTheRunAsAFailure) {
  const auto& c = GetParam();
  std::optional<SigpipeIgnored> hostIgnoresSigpipe;
  if (c.sigpipeIgnored) hostIgnoresSigpipe.emplace();
  OwnedPipe input, output, error;
  int target = output.writeEnd();
  if (c.toDevFull) {
    target = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(target, 0) << std::strerror(errno);
  } else {
    output.closeReadEnd();
  }
  std::vector<std::string> arguments = {SAYRO_BINARY};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  auto child = ChildWithDescriptors::execute({input.readEnd(), target, error.writeEnd()}, arguments);
  if (c.toDevFull) ::close(target);
  input.closeReadEnd();
  output.closeWriteEnd();
  error.closeWriteEnd();
  // Were the failed "ready" ignored, the run would wait for this.
  std::thread host([fd = input.writeEnd()] { (void)!::write(fd, kEnd.data(), kEnd.size()); });
  const auto end = child.wait(60s);
  host.join();

  EXPECT_EQ(end.exitStatus, c.expectedStatus) << describe(end);
  EXPECT_EQ(end.signal, c.expectedSignal) << describe(end);
  EXPECT_EQ(readToEnd(error.readEnd()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailedOutputTest,
    ::testing::Values(FailedOutputCase{"ProbeToAFullDevice", {"probe", "en-US"}, true, false, 1, 0},
                      FailedOutputCase{"UnsupportedProbeToAFullDevice", {"probe", "xx-XX"}, true, false, 1, 0},
                      FailedOutputCase{"RecognizeToAFullDevice", {"recognize", "en-US"}, true, false, 1, 0},
                      FailedOutputCase{"ProbeToAClosedPipe", {"probe", "en-US"}, false, false, -1, SIGPIPE},
                      FailedOutputCase{"ProbeToAClosedPipeWithSigpipeIgnored", {"probe", "en-US"}, false, true, 1, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace sayro
