// Recognition against the engine alone: each recording goes once through
// `sayro recognize en-US` (streamed over its protocol as fast as the pipe
// takes it, in 2 s chunks, so the analyzer's input stream of 16 never fills
// for recordings under 32 s) and once through the engine's own
// continuous-listening program on the same model. Reports, as counters, CPU
// seconds per second of audio and their ratio, peak memory and its
// difference, sayro's delay from writing "end" to reading "result", and the
// word error rate of both against the reference texts. A second benchmark
// measures that delay as a live host sees it, with the audio sent at the
// pace of speech.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/base64Encode.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kRecordings = "/usr/share/pocketsphinx/test/data";
const fs::path kModel = "/usr/share/pocketsphinx/model/en-us";
const char* const kEngineProgram = "/usr/bin/pocketsphinx_continuous";

struct Recording {
  std::string name;
  fs::path file;
  std::string pcm;  // what sayro is sent: the samples without any header
  std::string reference;
  double seconds() const { return static_cast<double>(pcm.size()) / 2.0 / 16'000.0; }
};

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The samples of a 16 kHz mono 16-bit WAV file: its "data" chunk.
std::string wavSamples(const std::string& bytes) {
  auto field = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return static_cast<std::size_t>(value);
  };
  for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + field(at + 4) + field(at + 4) % 2) {
    if (bytes.compare(at, 4, "data") == 0) return bytes.substr(at + 8, std::min(field(at + 4), bytes.size() - at - 8));
  }
  throw std::runtime_error("a WAV file without data");
}

// goforward.raw and something.raw, and the five book passages of the test
// data with their transcriptions.
std::vector<Recording> loadRecordings() {
  std::vector<Recording> recordings = {
      {"goforward", kRecordings / "goforward.raw", readFile(kRecordings / "goforward.raw"), "go forward ten meters"},
      {"something", kRecordings / "something.raw", readFile(kRecordings / "something.raw"),
       "go somewhere and do something"},
  };
  std::istringstream transcriptions(readFile(kRecordings / "librivox" / "transcription"));
  for (std::string line; std::getline(transcriptions, line);) {
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string id = line.substr(open + 1, close - open - 1);
    std::string reference;
    std::istringstream words(line.substr(0, open));
    for (std::string word; words >> word;) {
      if (word != "<s>" && word != "</s>") reference += (reference.empty() ? "" : " ") + word;
    }
    const auto file = kRecordings / "librivox" / (id + ".wav");
    recordings.push_back({id.substr(id.size() - 4), file, wavSamples(readFile(file)), reference});
  }
  return recordings;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// Word-level edit distance.
std::size_t wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<std::size_t> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row.back();
}

// ---------------------------------------------------------------- processes

struct Measured {
  std::string transcript;
  double cpuSeconds = 0;
  double peakMegabytes = 0;
  double endToResultMs = 0;  // sayro only
};

struct Child {
  pid_t pid = -1;
  int input = -1;   // -1: standard input is /dev/null
  int output = -1;
};

Child start(const std::vector<std::string>& arguments, bool withInput) {
  int input[2] = {-1, -1};
  int output[2];
  if ((withInput && ::pipe2(input, O_CLOEXEC) != 0) || ::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(withInput ? input[0] : devNull, 0);
    ::dup2(output[1], 1);
    ::dup2(devNull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (withInput) ::close(input[0]);
  ::close(output[1]);
  return Child{pid, withInput ? input[1] : -1, output[0]};
}

// Waits for the child and fills in what the kernel counted for it.
void reap(const Child& child, Measured& measured) {
  int status = 0;
  rusage usage{};
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a recognizer failed");
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
  measured.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  measured.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

Measured runEngine(const Recording& recording) {
  const Child child = start({kEngineProgram, "-infile", recording.file.string(), "-hmm", (kModel / "en-us").string(),
                             "-lm", (kModel / "en-us.lm.bin").string(), "-dict",
                             (kModel / "cmudict-en-us.dict").string(), "-logfn", "/dev/null"},
                            false);
  Measured measured;
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(child.output, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(child.output);
  reap(child, measured);
  // One line per utterance.
  for (const auto& word : wordsOf(output)) measured.transcript += (measured.transcript.empty() ? "" : " ") + word;
  return measured;
}

// How the audio goes out: chunks of this many bytes, each due this long after
// the one before (zero: as fast as the pipe takes them).
struct Pace {
  std::size_t chunkBytes;
  std::chrono::milliseconds interval;
};

constexpr Pace kUnpaced{64'000, std::chrono::milliseconds(0)};  // 2 s chunks, the largest sayro takes
constexpr Pace kSpeechPace{3'200, std::chrono::milliseconds(100)};

// One poll loop: reads events, and once "ready" has come writes each chunk
// when it is due, then "end".
Measured runSayro(const Recording& recording, Pace pace) {
  const Child child = start({SAYRO_BINARY, "recognize", "en-US"}, true);
  std::vector<std::string> lines;
  for (std::size_t offset = 0; offset < recording.pcm.size(); offset += pace.chunkBytes) {
    lines.push_back("{\"type\":\"audio\",\"seq\":" + std::to_string(lines.size()) + ",\"data\":\"" +
                    sayro::testing::base64Encode(std::string_view(recording.pcm).substr(offset, pace.chunkBytes)) +
                    "\"}\n");
  }
  lines.push_back("{\"type\":\"end\"}\n");

  Measured measured;
  std::string pending;
  std::string resultLine;
  std::string outgoing;
  std::size_t queued = 0;  // lines moved to `outgoing`
  Clock::time_point readyAt;
  Clock::time_point endWritten;
  int input = child.input;
  // Writes never block, so events are read while the audio goes out.
  ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
  for (bool open = true; open;) {
    int timeout = -1;
    if (input >= 0 && readyAt != Clock::time_point()) {
      // "end" is due with the last chunk.
      auto dueOf = [&](std::size_t line) {
        const std::size_t chunk = line + 1 == lines.size() && line > 0 ? line - 1 : line;
        return readyAt + pace.interval * static_cast<long>(chunk);
      };
      const auto now = Clock::now();
      while (queued < lines.size() && now >= dueOf(queued)) outgoing += lines[queued++];
      if (outgoing.empty() && queued < lines.size()) {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(dueOf(queued) - now).count());
      }
    }
    pollfd fds[2] = {{child.output, POLLIN, 0}, {outgoing.empty() ? -1 : input, POLLOUT, 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (fds[1].revents & (POLLOUT | POLLERR)) {
      const ssize_t put = ::write(input, outgoing.data(), outgoing.size());
      if (put < 0 && errno != EINTR && errno != EAGAIN) throw std::runtime_error("sayro stopped reading");
      if (put > 0) outgoing.erase(0, static_cast<std::size_t>(put));
      if (outgoing.empty() && queued == lines.size()) {
        endWritten = Clock::now();
        ::close(input);
        input = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      const ssize_t got = ::read(child.output, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open = false;
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
        const std::string line = pending.substr(0, newline);
        if (line.find("\"event\":\"ready\"") != std::string::npos) readyAt = Clock::now();
        if (line.find("\"event\":\"result\"") != std::string::npos) {
          measured.endToResultMs = std::chrono::duration<double, std::milli>(Clock::now() - endWritten).count();
          resultLine = line;
        }
      }
    }
  }
  if (input >= 0) ::close(input);
  ::close(child.output);
  reap(child, measured);

  simdjson::dom::parser parser;
  std::string_view text;
  if (resultLine.empty() || parser.parse(resultLine)["transcript"]["text"].get(text) != simdjson::SUCCESS) {
    throw std::runtime_error("sayro gave no result");
  }
  for (const auto& word : wordsOf(std::string(text))) {
    measured.transcript += (measured.transcript.empty() ? "" : " ") + word;
  }
  return measured;
}

// ---------------------------------------------------------------- the benchmark

void BM_RecognitionAgainstTheEngine(benchmark::State& state) {
  const auto recordings = loadRecordings();
  double audioSeconds = 0;
  double sayroCpu = 0, engineCpu = 0;
  double sayroPeak = 0, enginePeak = 0, worstPeakGap = -1e9;
  double delaySum = 0, delayMax = 0;
  std::size_t referenceWords = 0, sayroErrors = 0, engineErrors = 0, sameTranscripts = 0, runs = 0;
  std::string table;
  bool firstIteration = true;

  for (auto _ : state) {
    for (const auto& recording : recordings) {
      const auto sayro = runSayro(recording, kUnpaced);
      const auto engine = runEngine(recording);
      const auto reference = wordsOf(recording.reference);
      ++runs;
      audioSeconds += recording.seconds();
      sayroCpu += sayro.cpuSeconds;
      engineCpu += engine.cpuSeconds;
      sayroPeak = std::max(sayroPeak, sayro.peakMegabytes);
      enginePeak = std::max(enginePeak, engine.peakMegabytes);
      worstPeakGap = std::max(worstPeakGap, sayro.peakMegabytes - engine.peakMegabytes);
      delaySum += sayro.endToResultMs;
      delayMax = std::max(delayMax, sayro.endToResultMs);
      referenceWords += reference.size();
      sayroErrors += wordErrors(reference, wordsOf(sayro.transcript));
      engineErrors += wordErrors(reference, wordsOf(engine.transcript));
      sameTranscripts += sayro.transcript == engine.transcript ? 1 : 0;
      if (firstIteration) {
        char row[256];
        std::snprintf(row, sizeof row, "%-10s %5.2f s audio  cpu %5.2f / %5.2f s  peak %6.1f / %6.1f MB  end->result %4.0f ms\n",
                      recording.name.c_str(), recording.seconds(), sayro.cpuSeconds, engine.cpuSeconds,
                      sayro.peakMegabytes, engine.peakMegabytes, sayro.endToResultMs);
        table += row;
        table += "  sayro:  " + sayro.transcript + "\n  engine: " + engine.transcript + "\n";
      }
    }
    firstIteration = false;
  }
  std::fputs(("sayro against the engine alone, per recording\n" + table).c_str(), stdout);

  state.counters["sayro_cpu_s_per_audio_s"] = sayroCpu / audioSeconds;
  state.counters["engine_cpu_s_per_audio_s"] = engineCpu / audioSeconds;
  state.counters["cpu_ratio"] = sayroCpu / engineCpu;
  state.counters["sayro_peak_MB"] = sayroPeak;
  state.counters["engine_peak_MB"] = enginePeak;
  state.counters["peak_gap_MB"] = worstPeakGap;
  state.counters["end_to_result_ms"] = delaySum / static_cast<double>(runs);
  state.counters["end_to_result_max_ms"] = delayMax;
  state.counters["sayro_WER"] = static_cast<double>(sayroErrors) / static_cast<double>(referenceWords);
  state.counters["engine_WER"] = static_cast<double>(engineErrors) / static_cast<double>(referenceWords);
  state.counters["same_transcripts"] = static_cast<double>(sameTranscripts) / static_cast<double>(runs);
}

BENCHMARK(BM_RecognitionAgainstTheEngine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The delay a live host sees: audio sent at the pace of speech in 100 ms
// chunks, "end" right after the last one.
void BM_EndToResultAtThePaceOfSpeech(benchmark::State& state) {
  const auto recordings = loadRecordings();
  double delaySum = 0, delayMax = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    for (const auto& recording : recordings) {
      const auto sayro = runSayro(recording, kSpeechPace);
      delaySum += sayro.endToResultMs;
      delayMax = std::max(delayMax, sayro.endToResultMs);
      ++runs;
    }
  }
  state.counters["end_to_result_ms"] = delaySum / static_cast<double>(runs);
  state.counters["end_to_result_max_ms"] = delayMax;
}

BENCHMARK(BM_EndToResultAtThePaceOfSpeech)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
