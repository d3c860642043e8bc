// The built sayro on the shipped backend, driven like a live host drives it:
// recorded speech streamed in microphone-sized frames at the pace of speech,
// the protocol checked on the real results, over a minute of dictation cut in
// frames of several sizes and from a host that stalls, the same minute
// written as fast as the pipe takes it or given as a command file,
// cancellation in the middle of an utterance, during its final search and
// after a flood, the failure paths of a run, a model the engine cannot load,
// and the example host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Speech.h"
#include "platform/sphinx/SphinxBackend.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/base64Encode.h"
#include "tests/support/continuousSpeech.h"
#include "x86_64/Results.h"
#include "x86_64/runProgram.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kRecordings = sayro::testing::kTestRecordings;
const fs::path kInstalledModels = "/usr/share/pocketsphinx/model";
constexpr auto kRunLimit = 60s;

// How a host sends its audio: chunks of this much audio, chunk n sent at
// start + n × chunk / speed, never ahead of that; at speed 0, as fast as the
// pipe takes them. A host that stalls sends nothing in the last `stallFor` of
// every `stallEvery` on that clock, then everything captured meanwhile at
// once, and goes on on schedule.
struct Pace {
  std::chrono::milliseconds chunk;
  double speed = 1.0;
  std::chrono::milliseconds stallEvery{0};
  std::chrono::milliseconds stallFor{0};

  std::size_t chunkBytes() const { return static_cast<std::size_t>(chunk.count()) * 16 * 2; }

  // When chunk n goes out, counted from the start.
  std::chrono::steady_clock::duration sendTime(std::int64_t n) const {
    if (speed <= 0) return {};
    auto due = std::chrono::duration<double, std::milli>(chunk) * static_cast<double>(n) / speed;
    if (stallEvery > 0ms) {
      const auto phase = std::fmod(due.count(), static_cast<double>(stallEvery.count()));
      if (phase >= static_cast<double>((stallEvery - stallFor).count())) {
        due += std::chrono::duration<double, std::milli>(static_cast<double>(stallEvery.count()) - phase);
      }
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(due);
  }
};

constexpr double kUnpaced = 0;

// A microphone's frames, each sent the moment it has been captured.
constexpr Pace kMicrophone{20ms, 1.0};

std::int64_t millisecondsOf(const std::string& pcm) { return static_cast<std::int64_t>(pcm.size() / 2) / 16; }

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// Whether `expected` appears within `text` word by word, in order.
bool holdsWordsInOrder(const std::string& text, const std::string& expected) {
  const auto words = wordsOf(text);
  std::size_t next = 0;
  for (const auto& want : wordsOf(expected)) {
    while (next < words.size() && words[next] != want) ++next;
    if (next == words.size()) return false;
    ++next;
  }
  return true;
}

// A folder of its own under the temporary directory, removed with all it
// holds.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------- the process

struct Finished {
  std::vector<std::string> lines;  // standard output, one event line each
  std::string standardError;
  int exitStatus = -1;  // -1: killed or ended by a signal
  bool timedOut = false;
};

// A program started with pipes on its standard input, output and error, or
// with a file opened as its standard input the way a shell's redirection
// does; its output is collected line by line on threads of its own.
class RunningProcess {
 public:
  explicit RunningProcess(const std::vector<std::string>& arguments, const fs::path& inputFile = {}) {
    ignoreBrokenPipes();
    int input[2], output[2], error[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    // Only the host's end: sayro's end of the pipe stays as it is.
    if (::fcntl(input[1], F_SETFL, O_NONBLOCK) != 0) throw std::runtime_error("fcntl failed");
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string inputPath = inputFile.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &byDefault, nullptr);
      if (!inputPath.empty()) {
        const int file = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) ::_exit(127);
        ::dup2(file, 0);
      } else {
        ::dup2(input[0], 0);
      }
      ::dup2(output[1], 1);
      ::dup2(error[1], 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    input_ = input[1];
    if (!inputPath.empty()) closeInput();
    outputReader_ = std::thread([this, fd = output[0]] { collect(fd, true); });
    errorReader_ = std::thread([this, fd = error[0]] { collect(fd, false); });
  }

  ~RunningProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }

  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Waits while the pipe is full, as a host's blocking write() does. False
  // once the program no longer reads its input, or has taken none of it for
  // the run limit: a sayro stuck with a full pipe fails the test instead of
  // holding it.
  bool send(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t written = ::write(input_, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) {
        pollfd writable{input_, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, static_cast<int>(std::chrono::milliseconds(kRunLimit).count()));
        if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
        return false;
      }
      if (written <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Waits until an output line has this event, or the output has ended, or
  // the time has passed. True when the line came.
  bool waitForEvent(const std::string& event, std::chrono::milliseconds limit = kRunLimit) {
    const std::string marker = "\"event\":\"" + event + "\"";
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return hasLineLocked(marker) || outputEnded_; });
    return hasLineLocked(marker);
  }

  std::size_t lineCount() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  // Closes the input, waits for the end (killing the program after the run
  // limit) and returns everything it wrote.
  Finished finish() {
    closeInput();
    Finished finished;
    {
      std::unique_lock lock(mutex_);
      finished.timedOut = !changed_.wait_for(lock, kRunLimit, [&] { return outputEnded_ && errorEnded_; });
    }
    if (finished.timedOut) ::kill(pid_, SIGKILL);
    if (outputReader_.joinable()) outputReader_.join();
    if (errorReader_.joinable()) errorReader_.join();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    finished.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::lock_guard lock(mutex_);
    finished.lines = lines_;
    finished.standardError = errorText_;
    return finished;
  }

 private:
  // A sayro that has ended must fail a test, not end the test program: a
  // write to its closed input reports EPIPE instead of raising SIGPIPE.
  static void ignoreBrokenPipes() {
    static const bool ignored = [] {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
    }();
    if (!ignored) throw std::runtime_error("SIGPIPE cannot be ignored");
  }

  bool hasLineLocked(const std::string& marker) const {
    for (const auto& line : lines_) {
      if (line.find(marker) != std::string::npos) return true;
    }
    return false;
  }

  void collect(int fd, bool isOutput) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lock(mutex_);
      if (!isOutput) {
        errorText_.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
        lines_.push_back(pending.substr(0, newline));
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (isOutput) {
      if (!pending.empty()) lines_.push_back(pending);  // a line cut short shows up as invalid
      outputEnded_ = true;
    } else {
      errorEnded_ = true;
    }
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string errorText_;
  bool outputEnded_ = false;
  bool errorEnded_ = false;
  std::thread outputReader_;
  std::thread errorReader_;
};

// The command line that carries one chunk of audio.
std::string audioLine(std::int64_t seq, std::string_view chunk) {
  return "{\"type\":\"audio\",\"seq\":" + std::to_string(seq) + ",\"data\":\"" +
         sayro::testing::base64Encode(chunk) + "\"}\n";
}

const std::string kEndLine = "{\"type\":\"end\"}\n";
const std::string kCancelLine = "{\"type\":\"cancel\"}\n";

// `sayro recognize en-US`, fed chunks of a recording at a host's pace once
// it is ready.
class Recognition {
 public:
  explicit Recognition(Pace pace = kMicrophone) : process_({SAYRO_BINARY, "recognize", "en-US"}), pace_(pace) {}

  bool ready() { return process_.waitForEvent("ready"); }

  // Streams bytes [from, to) of the audio on the pace's schedule, counted
  // from this call; chunk numbers continue across calls. False when sayro
  // stopped reading.
  [[nodiscard]] bool stream(const std::string& pcm, std::size_t from, std::size_t to) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t chunkBytes = pace_.chunkBytes();
    std::int64_t sent = 0;
    for (std::size_t offset = from; offset < to; offset += chunkBytes, ++sent) {
      std::this_thread::sleep_until(started + pace_.sendTime(sent));
      const auto chunk = std::string_view(pcm).substr(offset, std::min(chunkBytes, to - offset));
      if (!process_.send(audioLine(seq_, chunk))) return false;
      ++seq_;
    }
    return true;
  }

  // Chunks sent so far.
  std::int64_t chunksSent() const { return seq_; }

  RunningProcess& process() { return process_; }

 private:
  RunningProcess process_;
  Pace pace_;
  std::int64_t seq_ = 0;
};

// ---------------------------------------------------------------- the protocol

// The host reads back the program's own segment records.
using Segment = sayro::SegmentRecord;

// The run's end and its lines; of a long run, the first and the last ones.
std::string describe(const Finished& finished) {
  constexpr std::size_t kHead = 10, kTail = 30;
  std::string text = "exit " + std::to_string(finished.exitStatus) + (finished.timedOut ? " (timed out)" : "") + "\n";
  const auto& lines = finished.lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines.size() > kHead + kTail && i == kHead) {
      text += "  ... " + std::to_string(lines.size() - kHead - kTail) + " lines ...\n";
      i = lines.size() - kTail;
    }
    text += "  " + lines[i] + "\n";
  }
  if (!finished.standardError.empty()) text += "stderr: " + finished.standardError + "\n";
  return text;
}

Segment segmentOf(simdjson::dom::object record) {
  Segment segment;
  segment.id = std::string(std::string_view(record["id"]));
  segment.text = std::string(std::string_view(record["text"]));
  segment.final = bool(record["final"]);
  segment.startMs = int64_t(record["startMs"]);
  segment.endMs = int64_t(record["endMs"]);
  return segment;
}

// The host's segment list as "update" events edit it, each event checked
// the way a host relies on it.
class SegmentList {
 public:
  explicit SegmentList(std::int64_t audioMs) : audioMs_(audioMs) {}

  void apply(simdjson::dom::object update) {
    const auto startIndex = int64_t(update["startIndex"]);
    const auto deleteCount = int64_t(update["deleteCount"]);
    const simdjson::dom::array records = update["segments"];
    // Appends after the confirmed segments, or replaces the pending one.
    EXPECT_EQ(startIndex, static_cast<std::int64_t>(confirmed_.size()));
    EXPECT_EQ(deleteCount, pending_ ? 1 : 0);
    ASSERT_LE(static_cast<std::size_t>(startIndex + deleteCount), shown_.size());
    ASSERT_EQ(records.size(), 1u);
    const Segment segment = segmentOf(records.at(0));
    EXPECT_EQ(segment.id, "native-" + std::to_string(confirmed_.size()));
    EXPECT_LE(0, segment.startMs);
    EXPECT_LE(segment.startMs, segment.endMs);
    EXPECT_LE(segment.endMs, audioMs_);
    shown_.erase(shown_.begin() + startIndex, shown_.begin() + startIndex + deleteCount);
    shown_.insert(shown_.begin() + startIndex, segment);
    pending_ = !segment.final;
    if (segment.final) confirmed_.push_back(segment);
  }

  // The final records of the updates so far.
  const std::vector<Segment>& confirmed() const { return confirmed_; }

 private:
  std::int64_t audioMs_;  // the audio sent
  std::vector<Segment> shown_;
  std::vector<Segment> confirmed_;
  bool pending_ = false;
};

// Checks a recognition's lines the way a host relies on them, and gives the
// text of its "result".
void checkRecognition(const Finished& finished, std::int64_t audioMs, std::string& resultText) {
  SCOPED_TRACE(describe(finished));
  EXPECT_FALSE(finished.timedOut);
  EXPECT_EQ(finished.exitStatus, 0);
  EXPECT_EQ(finished.standardError, "");
  ASSERT_FALSE(finished.lines.empty()) << "no output";

  simdjson::dom::parser parser;
  SegmentList list(audioMs);
  const auto& confirmed = list.confirmed();
  for (std::size_t i = 0; i < finished.lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + finished.lines[i]);
    simdjson::dom::object event;
    if (parser.parse(finished.lines[i]).get(event) != simdjson::SUCCESS) {
      ADD_FAILURE() << "not a JSON object";
      continue;
    }
    const std::string_view name = event["event"];
    if (i == 0) {
      EXPECT_EQ(name, "ready");
    }
    if (name == "update") {
      list.apply(event);
    } else if (name == "result") {
      EXPECT_EQ(i + 1, finished.lines.size()) << "lines follow the result";
      const simdjson::dom::object transcript = event["transcript"];
      std::vector<Segment> segments;
      for (auto record : simdjson::dom::array(transcript["segments"])) segments.push_back(segmentOf(record));
      EXPECT_EQ(segments, confirmed);
      resultText = std::string(std::string_view(transcript["text"]));
      std::string joined;
      for (const auto& segment : confirmed) joined += segment.text;
      EXPECT_EQ(resultText, joined);
      EXPECT_EQ(std::string_view(transcript["language"]), "en-US");
      EXPECT_EQ(int64_t(transcript["durationMs"]), audioMs);
    } else if (name != "ready" || i != 0) {
      ADD_FAILURE() << "unexpected event " << name;
    }
  }
  EXPECT_NE(finished.lines.back().find("\"event\":\"result\""), std::string::npos) << "no result at the end";
}

// The segment an "update" line puts in the host's list; nothing for another
// line.
std::optional<Segment> updatedSegment(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::object event;
  std::string_view name;
  simdjson::dom::array records;
  if (parser.parse(line).get(event) != simdjson::SUCCESS || event["event"].get(name) != simdjson::SUCCESS ||
      name != "update" || event["segments"].get(records) != simdjson::SUCCESS || records.size() != 1) {
    return std::nullopt;
  }
  return segmentOf(records.at(0));
}

// The segments of the "result" a run ended with, one readable line each;
// nothing when it did not end with one.
std::vector<std::string> resultSegments(const Finished& finished) {
  std::vector<std::string> segments;
  if (finished.lines.empty()) return segments;
  simdjson::dom::parser parser;
  simdjson::dom::object event;
  std::string_view name;
  simdjson::dom::array records;
  if (parser.parse(finished.lines.back()).get(event) != simdjson::SUCCESS ||
      event["event"].get(name) != simdjson::SUCCESS || name != "result" ||
      event["transcript"]["segments"].get(records) != simdjson::SUCCESS) {
    return segments;
  }
  for (auto record : records) {
    const Segment segment = segmentOf(record);
    segments.push_back(segment.id + " " + std::to_string(segment.startMs) + "-" + std::to_string(segment.endMs) +
                       " ms" + (segment.final ? " final" : " pending") + " \"" + segment.text + "\"");
  }
  return segments;
}

// The one "error" line a failed run ends with: its code, domain and number.
struct ErrorLine {
  std::string code;
  std::string domain;
  std::int64_t nativeCode = 0;
  bool operator==(const ErrorLine&) const = default;
};

void PrintTo(const ErrorLine& error, std::ostream* out) {
  *out << error.code << " (" << error.domain << " " << error.nativeCode << ")";
}

const ErrorLine kCancelled{"cancelled", "x86_64.ProbeError", 4};
const ErrorLine kInterrupted{"interrupted", "x86_64.ProbeError", 3};

std::optional<ErrorLine> lastError(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::object event;
  if (parser.parse(lines.back()).get(event) != simdjson::SUCCESS) return std::nullopt;
  if (std::string_view(event["event"]) != "error") return std::nullopt;
  ErrorLine error;
  error.code = std::string(std::string_view(event["code"]));
  std::string_view domain;
  if (event["domain"].get(domain) == simdjson::SUCCESS) error.domain = std::string(domain);
  std::int64_t nativeCode = 0;
  if (event["nativeCode"].get(nativeCode) == simdjson::SUCCESS) error.nativeCode = nativeCode;
  return error;
}

// Checks a run that failed the way a host relies on it: "ready", updates
// over the audio sent, then the error, and nothing after it.
void checkFailedRun(const Finished& finished, std::int64_t audioMs, const ErrorLine& expected) {
  SCOPED_TRACE(describe(finished));
  EXPECT_FALSE(finished.timedOut);
  EXPECT_EQ(finished.exitStatus, 1);
  EXPECT_EQ(finished.standardError, "");
  ASSERT_FALSE(finished.lines.empty()) << "no output";
  EXPECT_EQ(finished.lines.front(), R"({"event":"ready"})");
  EXPECT_EQ(lastError(finished.lines), expected) << "the last line is not the error";
  simdjson::dom::parser parser;
  SegmentList list(audioMs);
  for (std::size_t i = 1; i + 1 < finished.lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + finished.lines[i]);
    simdjson::dom::object event;
    std::string_view name;
    if (parser.parse(finished.lines[i]).get(event) != simdjson::SUCCESS ||
        event["event"].get(name) != simdjson::SUCCESS || name != "update") {
      ADD_FAILURE() << "not an update";
      continue;
    }
    list.apply(event);
  }
}

// ---------------------------------------------------------------- recognition

struct RecordingCase {
  const char* file;
  const char* words;
};

void PrintTo(const RecordingCase& testCase, std::ostream* out) { *out << testCase.file; }

class RecognizeRecordingTest : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(RecognizeRecordingTest, ResultHoldsTheSpokenWordsAndTheProtocolHolds) {
  const std::string pcm = readFile(kRecordings / GetParam().file);
  ASSERT_FALSE(pcm.empty());
  Recognition recognition;
  ASSERT_TRUE(recognition.ready());
  ASSERT_TRUE(recognition.stream(pcm, 0, pcm.size())) << "sayro stopped reading at chunk " << recognition.chunksSent();
  recognition.process().send(kEndLine);
  const auto finished = recognition.process().finish();

  std::string text;
  checkRecognition(finished, millisecondsOf(pcm), text);
  EXPECT_TRUE(holdsWordsInOrder(text, GetParam().words)) << text;
  EXPECT_GE(finished.lines.size(), 4u) << "ready, progressive updates, a final, the result";
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecognizeRecordingTest,
                         ::testing::Values(RecordingCase{"goforward.raw", "go forward ten meters"},
                                           RecordingCase{"something.raw", "go somewhere and do something"}),
                         [](const auto& testCase) { return std::string(testCase.param.file).substr(0, 9); });

TEST(RecognizeTest, TwoRecordingsInOneRunGiveTwoConfirmedSegments) {
  const std::string pcm = readFile(kRecordings / "goforward.raw") + readFile(kRecordings / "something.raw");
  Recognition recognition;
  ASSERT_TRUE(recognition.ready());
  ASSERT_TRUE(recognition.stream(pcm, 0, pcm.size())) << "sayro stopped reading at chunk " << recognition.chunksSent();
  recognition.process().send(kEndLine);
  const auto finished = recognition.process().finish();
  std::string text;
  checkRecognition(finished, millisecondsOf(pcm), text);
  EXPECT_TRUE(holdsWordsInOrder(text, "go forward ten meters go somewhere and do something")) << text;
  EXPECT_NE(finished.lines.back().find("\"id\":\"native-1\""), std::string::npos) << finished.lines.back();
}

// ---------------------------------------------------------------- live dictation

// One host's whole run: what kept it from sending all its audio (nothing when
// empty), and what sayro wrote.
struct Dictation {
  std::string hostProblem;
  Finished finished;
};

// Streams the audio on the pace's schedule once sayro is ready, then "end".
Dictation dictate(const std::string& pcm, Pace pace) {
  Dictation dictation;
  Recognition recognition(pace);
  if (!recognition.ready()) {
    dictation.hostProblem = "sayro never became ready";
  } else if (!recognition.stream(pcm, 0, pcm.size())) {
    dictation.hostProblem = "sayro stopped reading at chunk " + std::to_string(recognition.chunksSent());
  } else {
    recognition.process().send(kEndLine);
  }
  dictation.finished = recognition.process().finish();
  return dictation;
}

// Live hosts: frames of several sizes, each sent the moment it has been
// captured, and a host that stalls for a second every five, then sends what
// it captured meanwhile at once. The first is the reference the others are
// held to.
struct LiveCase {
  const char* name;
  Pace pace;
};

const LiveCase kLiveCases[] = {
    {"10ms", {10ms, 1.0}},
    {"20ms", {20ms, 1.0}},
    {"100ms", {100ms, 1.0}},
    {"500ms", {500ms, 1.0}},
    {"10ms stalling", {10ms, 1.0, 5s, 1s}},
};

// Over a minute of speech with no pause of the host's: the analyzer has to
// keep taking frames while the engine searches at the end of each utterance,
// and neither where a host cuts the audio nor a host's stalls may change the
// words or their times. The hosts run at once, each with a sayro of its own,
// so the test lasts about as long as the audio.
TEST(LiveDictationTest, AMinuteOfSpeechGivesOneTranscriptWhateverTheFrameSize) {
  const std::string pcm = sayro::testing::continuousSpeech(60s);
  ASSERT_GE(millisecondsOf(pcm), 60'000);
  std::vector<Dictation> hosts(std::size(kLiveCases));
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      threads.emplace_back([&pcm, &host = hosts[i], pace = kLiveCases[i].pace] { host = dictate(pcm, pace); });
    }
    for (auto& thread : threads) thread.join();
  }

  const auto reference = resultSegments(hosts[0].finished);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(std::string(kLiveCases[i].name) + " frames");
    EXPECT_EQ(hosts[i].hostProblem, "");
    std::string text;
    checkRecognition(hosts[i].finished, millisecondsOf(pcm), text);
    if (i == 0) {
      // Utterances run across the joins, but there are several, each ended
      // by the engine's search while the audio goes on.
      EXPECT_GE(reference.size(), 5u) << ::testing::PrintToString(reference);
      EXPECT_TRUE(holdsWordsInOrder(text, "go forward ten meters go somewhere and do something")) << text;
    } else {
      EXPECT_EQ(resultSegments(hosts[i].finished), reference);
    }
  }
}

// ---------------------------------------------------------------- hosts that run ahead

// The same audio as one command file given as standard input: every audio
// line in chunks of this size, then "end".
Dictation dictateFromFile(const std::string& pcm, std::chrono::milliseconds chunk, const fs::path& file) {
  {
    std::ofstream commands(file, std::ios::binary);
    const std::size_t chunkBytes = Pace{chunk}.chunkBytes();
    std::int64_t seq = 0;
    for (std::size_t offset = 0; offset < pcm.size(); offset += chunkBytes) {
      commands << audioLine(seq++, std::string_view(pcm).substr(offset, chunkBytes));
    }
    commands << kEndLine;
  }
  Dictation dictation;
  RunningProcess process({SAYRO_BINARY, "recognize", "en-US"}, file);
  if (!process.waitForEvent("ready")) dictation.hostProblem = "sayro never became ready";
  dictation.finished = process.finish();
  return dictation;
}

// Hosts that write a minute of audio as fast as sayro takes it: a recording
// written to the pipe in chunks of several sizes, or a command file.
struct FloodCase {
  const char* name;
  std::chrono::milliseconds chunk;
  bool commandFile = false;
};

const FloodCase kFloodCases[] = {
    {"10ms", 10ms},
    {"100ms", 100ms},
    {"2s", 2000ms},
    {"command file of 10ms", 10ms, true},
};

// Sayro slows such a host to the decoder's pace and loses nothing: each gives
// the transcript of a microphone streaming at real time, run alongside. The
// floods run one after another, each keeping a core busy.
TEST(FloodTest, AMinuteWrittenAsFastAsSayroTakesItGivesTheLiveTranscript) {
  const std::string pcm = sayro::testing::continuousSpeech(60s);
  ASSERT_GE(millisecondsOf(pcm), 60'000);
  Dictation live;
  std::thread liveHost([&] { live = dictate(pcm, kMicrophone); });
  TemporaryFolder folder("sayro-flood");
  std::vector<Dictation> floods;
  for (const auto& flood : kFloodCases) {
    floods.push_back(flood.commandFile ? dictateFromFile(pcm, flood.chunk, folder.path() / "commands.jsonl")
                                       : dictate(pcm, {flood.chunk, kUnpaced}));
  }
  liveHost.join();

  std::string text;
  {
    SCOPED_TRACE("the live host");
    EXPECT_EQ(live.hostProblem, "");
    checkRecognition(live.finished, millisecondsOf(pcm), text);
  }
  const auto reference = resultSegments(live.finished);
  ASSERT_FALSE(reference.empty());
  for (std::size_t i = 0; i < floods.size(); ++i) {
    SCOPED_TRACE(std::string(kFloodCases[i].name) + " flood");
    EXPECT_EQ(floods[i].hostProblem, "");
    checkRecognition(floods[i].finished, millisecondsOf(pcm), text);
    EXPECT_EQ(resultSegments(floods[i].finished), reference);
  }
}

// ---------------------------------------------------------------- failures

// Speech under way: the first 1.5 s of goforward.raw have been sent and a
// progressive text has come back.
class InterruptedSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcm_ = readFile(kRecordings / "goforward.raw");
    ASSERT_TRUE(recognition_.ready());
    ASSERT_TRUE(recognition_.stream(pcm_, 0, 48'000));
    ASSERT_TRUE(recognition_.process().waitForEvent("update"));
  }

  std::string pcm_;
  Recognition recognition_;
};

TEST_F(InterruptedSpeechTest, CancelEndsTheRunWithCancelled) {
  recognition_.process().send(kCancelLine);
  checkFailedRun(recognition_.process().finish(), 1'500, kCancelled);
}

TEST_F(InterruptedSpeechTest, EndOfInputEndsTheRunWithInterrupted) {
  checkFailedRun(recognition_.process().finish(), 1'500, kInterrupted);
}

// This book passage is one utterance of 7 s: speech from about 0.1 s to the
// end, without a pause the engine takes for its end.
const fs::path kLongUtterance = "librivox/sense_and_sensibility_01_austen_64kb-0870.wav";

// Cancelled about 3 s into that utterance, while its progressive texts are
// arriving: the run ends at once, without the engine's search at the
// utterance's end, and nothing final follows.
TEST(CancelTest, CancelInTheMiddleOfALongUtteranceEndsTheRunPromptly) {
  const std::string pcm = sayro::testing::pcmOf(kRecordings / kLongUtterance);
  constexpr std::int64_t kCancelMs = 3'200;
  const auto cancelAt = static_cast<std::size_t>(kCancelMs) * 32;
  ASSERT_GT(millisecondsOf(pcm), kCancelMs + 3'000) << "speech goes on well past the cancel";
  Recognition recognition;
  ASSERT_TRUE(recognition.ready());
  ASSERT_TRUE(recognition.stream(pcm, 0, cancelAt));
  ASSERT_TRUE(recognition.process().waitForEvent("update"));

  // Lines from here on may have been under way when the cancel was sent.
  const std::size_t beforeCancel = recognition.process().lineCount();
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_TRUE(recognition.process().send(kCancelLine));
  const bool errorCame = recognition.process().waitForEvent("error", 5s);
  const auto cancelToError = std::chrono::steady_clock::now() - cancelled;
  const auto finished = recognition.process().finish();

  checkFailedRun(finished, kCancelMs, kCancelled);
  SCOPED_TRACE(describe(finished));
  EXPECT_TRUE(errorCame);
  EXPECT_LE(cancelToError, 1s);
  ASSERT_GT(finished.lines.size(), beforeCancel);
  // Before the error: "ready", then progressive texts of the first utterance
  // over the audio sent; the ones after the cancel was sent may only be such
  // texts already under way.
  std::size_t progressiveBeforeCancel = 0;
  for (std::size_t i = 1; i + 1 < finished.lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + (i < beforeCancel ? ", before the cancel" : ", after the cancel"));
    const auto segment = updatedSegment(finished.lines[i]);
    ASSERT_TRUE(segment.has_value()) << "not an update";
    EXPECT_FALSE(segment->final);
    EXPECT_EQ(segment->id, "native-0");
    EXPECT_LE(segment->endMs, kCancelMs);
    if (i < beforeCancel) ++progressiveBeforeCancel;
  }
  EXPECT_GE(progressiveBeforeCancel, 1u);
}

// A minute written in 100 ms chunks as fast as sayro takes it, then
// "cancel": it comes after all that audio, and still nothing follows the
// error, not even the result the audio was heading for.
TEST(CancelTest, CancelAfterAMinuteWrittenAtOnceEndsTheRunWithNothingAfterIt) {
  const std::string pcm = sayro::testing::continuousSpeech(60s);
  Recognition recognition({100ms, kUnpaced});
  ASSERT_TRUE(recognition.ready());
  ASSERT_TRUE(recognition.stream(pcm, 0, pcm.size())) << "sayro stopped reading at chunk " << recognition.chunksSent();
  ASSERT_TRUE(recognition.process().send(kCancelLine));
  checkFailedRun(recognition.process().finish(), millisecondsOf(pcm), kCancelled);
}

// The long utterance followed by silence, streamed by a microphone, and
// "cancel" sent after this much audio. At the pace of speech the engine ends
// the utterance on the block that completes at 7.3 s and its final search
// runs for about a third of a second: the offsets fall at its start, in its
// middle and near its end.
class CancelAtUtteranceEndTest : public ::testing::TestWithParam<std::int64_t> {};

// Whether the final text got out before sayro read the cancel is a race; a
// line after the error never is.
TEST_P(CancelAtUtteranceEndTest, NothingFollowsTheCancelledError) {
  const std::int64_t cancelMs = GetParam();
  std::string pcm = sayro::testing::pcmOf(kRecordings / kLongUtterance);
  ASSERT_GT(cancelMs, millisecondsOf(pcm)) << "the cancel comes in the silence";
  pcm.resize(static_cast<std::size_t>(cancelMs) * 32, '\0');
  Recognition recognition;
  ASSERT_TRUE(recognition.ready());
  ASSERT_TRUE(recognition.stream(pcm, 0, pcm.size()));
  ASSERT_TRUE(recognition.process().send(kCancelLine));
  const auto finished = recognition.process().finish();

  checkFailedRun(finished, cancelMs, kCancelled);
  SCOPED_TRACE(describe(finished));
  // One utterance: its progressive texts and at most its final one.
  for (std::size_t i = 1; i + 1 < finished.lines.size(); ++i) {
    const auto segment = updatedSegment(finished.lines[i]);
    ASSERT_TRUE(segment.has_value()) << "line " << i << " is not an update";
    EXPECT_EQ(segment->id, "native-0") << "line " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, CancelAtUtteranceEndTest, ::testing::Values(7'340, 7'460, 7'580),
                         [](const auto& testCase) { return std::to_string(testCase.param) + "ms"; });

// A model root beside the installed one where one file has been removed or
// replaced by something the engine cannot read.
class BrokenModelFolder {
 public:
  BrokenModelFolder(const fs::path& brokenFile, std::optional<std::string> contents) {
    for (const auto& entry : fs::recursive_directory_iterator(kInstalledModels / "en-us")) {
      const auto target = root() / fs::relative(entry.path(), kInstalledModels);
      if (entry.is_directory()) {
        fs::create_directories(target);
      } else if (fs::relative(entry.path(), kInstalledModels) != brokenFile) {
        fs::create_symlink(entry.path(), target);
      }
    }
    if (contents) std::ofstream(root() / brokenFile, std::ios::binary) << *contents;
  }
  const fs::path& root() const { return root_.path(); }

 private:
  TemporaryFolder root_{"sphinx-e2e"};
};

struct BrokenModelCase {
  const char* name;
  fs::path brokenFile;  // under the model root
  std::optional<std::string> contents;  // none: the file is missing
  const char* mode;
  std::string expectedLine;  // the whole output when it is one fixed line; empty: check the error
  ErrorLine expectedError;
  int exitStatus;
};

const fs::path kLanguageModel = "en-us/en-us.lm.bin";

void PrintTo(const BrokenModelCase& testCase, std::ostream* out) { *out << testCase.name; }

class BrokenModelTest : public ::testing::TestWithParam<BrokenModelCase> {};

// The program on the shipped backend pointed at another model root, in a
// child process: a missing file means the assets are not installed; a file
// the engine cannot read fails the analyzer's preparation.
TEST_P(BrokenModelTest, ProgramReportsTheModelsState) {
  const auto& param = GetParam();
  BrokenModelFolder folder(param.brokenFile, param.contents);
  const auto outcome = sayro::testing::runInChild(
      [&] {
        platform::installBackend(platform::sphinx::makeSphinxBackend(folder.root()));
        sayro::runProgram({"sayro", param.mode, "en-US"});
      },
      {});
  SCOPED_TRACE(sayro::testing::describe(outcome));
  EXPECT_EQ(outcome.exitStatus, param.exitStatus);
  EXPECT_EQ(outcome.standardError, "");
  if (!param.expectedLine.empty()) {
    EXPECT_EQ(outcome.standardOutput, param.expectedLine + "\n");
    return;
  }
  std::vector<std::string> lines;
  std::istringstream stream(outcome.standardOutput);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 1u) << "no ready before a failed preparation";
  const auto error = lastError(lines);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, param.expectedError.code);
  EXPECT_EQ(error->domain, param.expectedError.domain);
  EXPECT_EQ(error->nativeCode, param.expectedError.nativeCode);
}

INSTANTIATE_TEST_SUITE_P(
    Models, BrokenModelTest,
    ::testing::Values(
        BrokenModelCase{"missingProbe", kLanguageModel, std::nullopt, "probe",
                        R"({"event":"availability","locale":"en_US","state":"needs-assets"})", {}, 0},
        BrokenModelCase{"missingRecognize", kLanguageModel, std::nullopt, "recognize", "",
                        {"needsAssets", "x86_64.ProbeError", 1}, 1},
        BrokenModelCase{"unreadableProbe", kLanguageModel, "not a language model\n", "probe",
                        R"({"event":"availability","locale":"en_US","state":"ready"})", {}, 0},
        // 5: the engine refused the model.
        BrokenModelCase{"unreadableRecognize", kLanguageModel, "not a language model\n", "recognize", "",
                        {"internal", "sayro.sphinx", 5}, 1},
        // The engine ends the process itself on this one; the error line still comes.
        BrokenModelCase{"garbledAcousticModelRecognize", "en-us/en-us/mdef", "garbage\n", "recognize", "",
                        {"internal", "sayro.sphinx", 5}, 1}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------- the example host

std::string wavOf(const std::string& pcm, std::uint32_t sampleRate) {
  auto field = [](std::uint32_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  return "RIFF" + field(36 + size, 4) + "WAVE" + "fmt " + field(16, 4) + field(1, 2) + field(1, 2) +
         field(sampleRate, 4) + field(sampleRate * 2, 4) + field(2, 2) + field(16, 2) + "data" + field(size, 4) + pcm;
}

class ExampleHostTest : public ::testing::Test {
 protected:
  // By default the host's own way: 100 ms chunks at the pace of speech.
  Finished runHost(const fs::path& recording,
                   const std::vector<std::string>& pacing = {"--chunk-ms", "100", "--speed", "1"}) {
    std::vector<std::string> arguments{SAYRO_EXAMPLE_HOST, SAYRO_BINARY, recording.string()};
    arguments.insert(arguments.end(), pacing.begin(), pacing.end());
    RunningProcess host(arguments);
    return host.finish();
  }

  // The host printed the transcript as it grew, then the result with these
  // words.
  static void expectTranscribed(const Finished& finished, const std::string& words) {
    SCOPED_TRACE(describe(finished));
    EXPECT_EQ(finished.exitStatus, 0);
    EXPECT_EQ(finished.standardError, "");
    ASSERT_GE(finished.lines.size(), 2u);
    EXPECT_EQ(finished.lines.front().rfind("transcript: ", 0), 0u);
    EXPECT_EQ(finished.lines.back().rfind("result: ", 0), 0u);
    EXPECT_TRUE(holdsWordsInOrder(finished.lines.back(), words));
  }

  TemporaryFolder folder_{"sphinx-host"};
};

TEST_F(ExampleHostTest, PrintsTheGrowingTranscriptThenTheResult) {
  const auto pcm = readFile(kRecordings / "goforward.raw");
  const auto wav = folder_.path() / "goforward.wav";
  std::ofstream(wav, std::ios::binary) << wavOf(pcm, 16'000);
  for (const auto& recording : {kRecordings / "goforward.raw", wav}) {
    SCOPED_TRACE(recording.string());
    expectTranscribed(runHost(recording), "go forward ten meters");
  }
}

// Unpaced, the host writes the recording as fast as sayro takes it, in its
// usual chunks and in a microphone's.
TEST_F(ExampleHostTest, UnpacedTranscribesTheRecordingWhateverTheChunkSize) {
  for (const char* chunkMs : {"100", "10"}) {
    SCOPED_TRACE(std::string(chunkMs) + " ms chunks");
    expectTranscribed(runHost(kRecordings / "goforward.raw", {"--unpaced", "--chunk-ms", chunkMs}),
                      "go forward ten meters");
  }
}

TEST_F(ExampleHostTest, RefusesAWavOfAnotherRateWithoutStartingSayro) {
  const auto wav = folder_.path() / "eight.wav";
  std::ofstream(wav, std::ios::binary) << wavOf(std::string(1600, '\0'), 8'000);
  const auto finished = runHost(wav);
  EXPECT_EQ(finished.exitStatus, 2);
  EXPECT_TRUE(finished.lines.empty());
  EXPECT_NE(finished.standardError.find("16 kHz"), std::string::npos) << finished.standardError;
}

}  // namespace
