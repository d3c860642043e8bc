// Recognition against the engine alone: each recording goes once through
// `sayro recognize en-US` (streamed over its protocol as fast as the pipe
// takes it, in 2 s chunks; sayro holds the host back to the decoder's pace)
// and once through the engine's own continuous-listening program on the same
// model. Reports, as counters, CPU seconds per second of audio and their
// ratio, peak memory and its difference, sayro's delay from writing "end" to
// reading "result", and the word error rate of both against the reference
// texts. A second benchmark measures that delay as a live host sees it, with
// the audio sent at the pace of speech, and splits it into what the engine
// alone would still have to do after "end" (the decoding left behind, then
// its final search, both timed in-process on the backend's decoder, fed as
// the backend feeds it) and what lies beyond that. A third dictates over a
// minute of joined recordings in a microphone's 20 ms frames at the pace of
// speech: through sayro, for the delay from "end" to "result" and its CPU
// against the engine's program fed the same frames at the same pace through
// a pipe, and through the backend's analyzer in-process, for the most audio
// its backlog held while the engine searched at the ends of utterances and
// the longest the host waited for room. The next two write that minute as
// fast as the pipe takes it: to "result", for audio seconds per wall-clock
// second against the engine's program reading it from a file; then to a
// "cancel" right after the last chunk, for how long the answer takes when
// sayro holds the host back. The last one cancels at moments spread over the
// engine's final search at the end of a long utterance.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Audio.h"
#include "platform/Error.h"
#include "platform/MediaTime.h"
#include "platform/Speech.h"
#include "platform/SpeechBackend.h"
#include "platform/sphinx/Decoder.h"
#include "platform/sphinx/ModelCatalogue.h"
#include "platform/sphinx/SphinxAnalyzer.h"
#include "platform/sphinx/SphinxBackend.h"
#include "runtime/MainExecutor.h"
#include "runtime/Stream.h"
#include "tests/support/base64Encode.h"
#include "tests/support/continuousSpeech.h"
#include "x86_64/analyzerInputStream.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kRecordings = sayro::testing::kTestRecordings;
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
    recordings.push_back({id.substr(id.size() - 4), file, sayro::testing::pcmOf(file), reference});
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
  double wallSeconds = 0;  // from the start of the process to its end
  double peakMegabytes = 0;
  double endToResultMs = 0;  // sayro only
};

struct Child {
  pid_t pid = -1;
  int input = -1;   // -1: standard input is /dev/null
  int output = -1;
  Clock::time_point started;
  double floorMegabytes = 0;  // the least peak memory the kernel can report for it
};

// The benchmark plays the host: a sayro that has ended shows as EPIPE on its
// input, then as its last line, never as SIGPIPE ending the benchmark.
void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// This process's resident memory now.
double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

Child start(const std::vector<std::string>& arguments, bool withInput) {
  ignoreBrokenPipes();
  int input[2] = {-1, -1};
  int output[2];
  if ((withInput && ::pipe2(input, O_CLOEXEC) != 0) || ::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The kernel counts a child's peak memory from this process's resident
  // memory at the fork, across the exec: what the models loaded in-process
  // left behind in the allocator goes back first.
  ::malloc_trim(0);
  const double floorMegabytes = residentMegabytes();
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(withInput ? input[0] : devNull, 0);
    ::dup2(output[1], 1);
    ::dup2(devNull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (withInput) ::close(input[0]);
  ::close(output[1]);
  return Child{pid, withInput ? input[1] : -1, output[0], started, floorMegabytes};
}

// Waits for the child and fills in what the kernel counted for it; returns
// its exit status, -1 when a signal ended it.
int reap(const Child& child, Measured& measured) {
  int status = 0;
  rusage usage{};
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  measured.wallSeconds = std::chrono::duration<double>(Clock::now() - child.started).count();
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
  measured.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  measured.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (measured.peakMegabytes <= child.floorMegabytes) {
    throw std::runtime_error("a child's peak memory cannot be told from the benchmark's own");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything a descriptor gives until its end.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Writes all of `bytes`, blocking while the pipe is full; false once the
// reader has gone.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::string joinedWords(const std::string& text) {
  std::string joined;
  for (const auto& word : wordsOf(text)) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

std::vector<std::string> engineArguments(const std::string& infile) {
  return {kEngineProgram, "-infile", infile, "-hmm", (kModel / "en-us").string(), "-lm",
          (kModel / "en-us.lm.bin").string(), "-dict", (kModel / "cmudict-en-us.dict").string(), "-logfn", "/dev/null"};
}

// The engine's program over a headerless recording or a WAV file, read at
// full speed; it prints one line per utterance.
Measured runEngine(const Recording& recording) {
  const Child child = start(engineArguments(recording.file.string()), false);
  const std::string output = readAll(child.output);
  ::close(child.output);
  Measured measured;
  if (reap(child, measured) != 0) throw std::runtime_error("the engine's program failed on " + recording.name);
  measured.transcript = joinedWords(output);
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
constexpr Pace kMicrophone{640, std::chrono::milliseconds(20)};  // a microphone's frames as they are captured
constexpr Pace kUnpacedFrames{3'200, std::chrono::milliseconds(0)};  // a recording in 100 ms chunks, as fast as it goes

// The engine's program fed through a pipe, in the pace's chunks each when it
// is due: it takes /dev/stdin as its input file and reads it in blocks of
// 2,048 samples, as it reads a file.
Measured runEngineAtPace(const Recording& recording, Pace pace) {
  const Child child = start(engineArguments("/dev/stdin"), true);
  std::thread host([&] {
    const auto started = Clock::now();
    for (std::size_t offset = 0, chunk = 0; offset < recording.pcm.size(); offset += pace.chunkBytes, ++chunk) {
      std::this_thread::sleep_until(started + pace.interval * static_cast<long>(chunk));
      if (!writeAll(child.input, std::string_view(recording.pcm).substr(offset, pace.chunkBytes))) break;
    }
    ::close(child.input);
  });
  const std::string output = readAll(child.output);
  host.join();
  ::close(child.output);
  Measured measured;
  if (reap(child, measured) != 0) throw std::runtime_error("the engine's program failed on " + recording.name);
  measured.transcript = joinedWords(output);
  return measured;
}

// "audio" command lines over the samples in chunks of this many bytes, their
// "seq" counted from `firstSeq`.
std::vector<std::string> audioCommands(std::string_view pcm, std::size_t chunkBytes, std::size_t firstSeq = 0) {
  std::vector<std::string> lines;
  for (std::size_t offset = 0; offset < pcm.size(); offset += chunkBytes) {
    lines.push_back("{\"type\":\"audio\",\"seq\":" + std::to_string(firstSeq + lines.size()) + ",\"data\":\"" +
                    sayro::testing::base64Encode(pcm.substr(offset, chunkBytes)) + "\"}\n");
  }
  return lines;
}

// One poll loop: reads events, and once "ready" has come writes each chunk
// when it is due, then "end".
// Appends what a read brought to the unfinished line and hands each line it
// completes, without its line feed, to `take`.
template <class Take>
void takeLines(std::string& pending, const char* bytes, ssize_t count, Take take) {
  pending.append(bytes, static_cast<std::size_t>(count));
  for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
    take(pending.substr(0, newline));
  }
}

Measured runSayro(const Recording& recording, Pace pace) {
  const Child child = start({SAYRO_BINARY, "recognize", "en-US"}, true);
  std::vector<std::string> lines = audioCommands(recording.pcm, pace.chunkBytes);
  lines.push_back("{\"type\":\"end\"}\n");

  Measured measured;
  std::string pending;
  std::string resultLine;
  std::string lastLine;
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
      if (put < 0 && errno == EPIPE) {
        // sayro has stopped reading; what it wrote tells why.
        ::close(input);
        input = -1;
        outgoing.clear();
        continue;
      }
      if (put < 0 && errno != EINTR && errno != EAGAIN) throw std::runtime_error("writing to sayro failed");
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
      takeLines(pending, buffer, got, [&](std::string line) {
        if (line.find("\"event\":\"ready\"") != std::string::npos) readyAt = Clock::now();
        if (line.find("\"event\":\"result\"") != std::string::npos) {
          measured.endToResultMs = std::chrono::duration<double, std::milli>(Clock::now() - endWritten).count();
          resultLine = line;
        }
        lastLine = std::move(line);
      });
    }
  }
  if (input >= 0) ::close(input);
  ::close(child.output);
  if (reap(child, measured) != 0) throw std::runtime_error("sayro failed on " + recording.name + ": " + lastLine);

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

// ---------------------------------------------------------------- the engine's own work

// What the engine alone has to do once "end" comes, when the audio arrives at
// a given pace: catch up with the audio that came before it (at the pace of
// speech the last chunk comes with "end", and a slow stretch of search can
// leave more behind), then its final search (ps_end_utt, with the second pass
// and the best path over the lattice that give the final text).
struct EngineWork {
  double backlogMs = 0;      // decoding still to do when "end" comes
  double finalSearchMs = 0;  // zero when the last utterance ended before the input did
  double releaseMs = 0;      // freeing the decoder and its model, which sayro waits for before "result"
  std::string transcript;
};

// The backend's model for "en-US", with the settings a recognition run asks
// for: a detector of medium sensitivity, which keeps the engine's own speech
// threshold.
platform::sphinx::DecoderSettings backendSettings() {
  const platform::sphinx::ModelCatalogue catalogue(platform::sphinx::ModelCatalogue::defaultRoot());
  const auto locale = catalogue.equivalentLocale("en-US");
  const auto model = locale ? catalogue.modelFor(*locale) : std::nullopt;
  if (!model) throw std::runtime_error("no model for en-US");
  return platform::sphinx::DecoderSettings{*model, std::nullopt};
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One pass over a recording on a fresh decoder, driven as the backend's
// session drives it: the audio in blocks of 2,048 samples counted from the
// run's first sample, whatever the inputs' size; after every block, whether
// the engine is in speech, an utterance closed (and a new one opened) when it
// leaves speech, and the progressive text asked for while in speech; at the
// end of input the last, partial block, then the utterance under way closed.
// Each input's arrival is followed by the blocks it completes, timed; the
// backlog is what those times leave undone when the last input and "end"
// arrive, had each input arrived on the pace's clock, with the partial block
// decoded after "end".
EngineWork engineWork(const platform::sphinx::DecoderSettings& settings, const Recording& recording, Pace pace) {
  constexpr std::size_t kBlockSamples = 2048;
  std::vector<std::int16_t> samples(recording.pcm.size() / 2);
  std::memcpy(samples.data(), recording.pcm.data(), samples.size() * 2);
  const std::span<const std::int16_t> audio(samples);
  const std::size_t inputSamples = pace.chunkBytes / 2;
  const double intervalMs = static_cast<double>(pace.interval.count());

  auto decoder = platform::sphinx::Decoder::load(settings);
  EngineWork work;
  auto closeUtterance = [&] {
    decoder->endUtterance();
    const auto text = decoder->hypothesis();
    benchmark::DoNotOptimize(decoder->wordFrames());
    if (!text.empty()) work.transcript += (work.transcript.empty() ? "" : " ") + text;
  };
  decoder->startUtterance();
  bool inSpeech = false;
  auto decodeBlock = [&](std::span<const std::int16_t> block, bool showProgress) {
    decoder->process(block);
    const bool speech = decoder->inSpeech();
    if (speech && !inSpeech) {
      inSpeech = true;
      benchmark::DoNotOptimize(decoder->framesSearched());
    }
    if (inSpeech && !speech) {
      closeUtterance();
      decoder->startUtterance();
      inSpeech = false;
    }
    if (inSpeech && showProgress) benchmark::DoNotOptimize(decoder->hypothesis());
  };
  double arrival = 0;
  double caughtUp = 0;     // when the decoder would be done with the inputs so far
  std::size_t decoded = 0;  // samples given to the decoder: always whole blocks
  for (std::size_t at = 0; at < audio.size(); at += inputSamples) {
    if (at > 0) arrival += intervalMs;
    const std::size_t taken = std::min(at + inputSamples, audio.size());
    const auto started = Clock::now();
    for (; decoded + kBlockSamples <= taken; decoded += kBlockSamples) {
      decodeBlock(audio.subspan(decoded, kBlockSamples), true);
    }
    caughtUp = std::max(caughtUp, arrival) + millisecondsSince(started);
  }
  const auto lastBlock = Clock::now();
  if (decoded < audio.size()) decodeBlock(audio.subspan(decoded), false);
  work.backlogMs = caughtUp - arrival + millisecondsSince(lastBlock);
  const auto started = Clock::now();
  if (inSpeech) closeUtterance();
  work.finalSearchMs = millisecondsSince(started);
  const auto releasing = Clock::now();
  decoder.reset();
  work.releaseMs = millisecondsSince(releasing);
  return work;
}

// The middle value; the upper middle one of an even count.
double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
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
// chunks, "end" right after the last one. Set against the engine's own final
// search, and against all the engine alone would still have to do when "end"
// comes (its backlog and that search); what lies beyond the latter is the
// program's own. The machine's load moves every figure from run to run, so
// each recording goes through both a few times, in turns, and each figure is
// its median.
void BM_EndToResultAtThePaceOfSpeech(benchmark::State& state) {
  constexpr int kRounds = 3;
  const auto recordings = loadRecordings();
  const auto settings = backendSettings();
  struct Figures {
    std::vector<double> delay, finalSearch, backlog, release;
    bool sameTranscripts = true;
  };
  std::vector<Figures> figures(recordings.size());
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < recordings.size(); ++i) {
        const auto engine = engineWork(settings, recordings[i], kSpeechPace);
        const auto sayro = runSayro(recordings[i], kSpeechPace);
        figures[i].delay.push_back(sayro.endToResultMs);
        figures[i].finalSearch.push_back(engine.finalSearchMs);
        figures[i].backlog.push_back(engine.backlogMs);
        figures[i].release.push_back(engine.releaseMs);
        figures[i].sameTranscripts = figures[i].sameTranscripts && sayro.transcript == engine.transcript;
      }
    }
  }
  double delaySum = 0, delayMax = 0, finalSearchSum = 0, backlogSum = 0, releaseSum = 0;
  double beyondSearchSum = 0, beyondSearchMax = -1e9, beyondEngineSum = 0, beyondEngineMax = -1e9;
  std::size_t sameTranscripts = 0;
  std::string table;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const double delay = median(figures[i].delay);
    const double finalSearch = median(figures[i].finalSearch);
    const double backlog = median(figures[i].backlog);
    const double release = median(figures[i].release);
    const double beyondSearch = delay - finalSearch;
    const double beyondEngine = beyondSearch - backlog;
    delaySum += delay;
    delayMax = std::max(delayMax, delay);
    finalSearchSum += finalSearch;
    backlogSum += backlog;
    releaseSum += release;
    beyondSearchSum += beyondSearch;
    beyondSearchMax = std::max(beyondSearchMax, beyondSearch);
    beyondEngineSum += beyondEngine;
    beyondEngineMax = std::max(beyondEngineMax, beyondEngine);
    sameTranscripts += figures[i].sameTranscripts ? 1 : 0;
    char row[256];
    std::snprintf(row, sizeof row,
                  "%-10s %5.2f s audio  end->result %4.0f ms = final search %4.0f + beyond it %4.0f"
                  " (backlog %4.0f + rest %4.0f)  model release %3.0f ms%s\n",
                  recordings[i].name.c_str(), recordings[i].seconds(), delay, finalSearch, beyondSearch, backlog,
                  beyondEngine, release, figures[i].sameTranscripts ? "" : "  texts differ");
    table += row;
  }
  std::fputs(("sayro at the pace of speech against the engine's own work after \"end\", medians of " +
              std::to_string(kRounds) + " runs per recording\n" + table)
                 .c_str(),
             stdout);
  const auto count = static_cast<double>(recordings.size());
  state.counters["end_to_result_ms"] = delaySum / count;
  state.counters["end_to_result_max_ms"] = delayMax;
  state.counters["final_search_ms"] = finalSearchSum / count;
  state.counters["beyond_final_search_ms"] = beyondSearchSum / count;
  state.counters["beyond_final_search_max_ms"] = beyondSearchMax;
  state.counters["backlog_ms"] = backlogSum / count;
  state.counters["beyond_engine_ms"] = beyondEngineSum / count;
  state.counters["beyond_engine_max_ms"] = beyondEngineMax;
  state.counters["model_release_ms"] = releaseSum / count;
  state.counters["same_transcripts"] = static_cast<double>(sameTranscripts) / count;
}

BENCHMARK(BM_EndToResultAtThePaceOfSpeech)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---------------------------------------------------------------- live dictation

// Runs coroutines side by side on the main executor until every one has
// ended; the first failure is rethrown.
template <class... Pieces>
void runOnMain(Pieces... pieces) {
  std::exception_ptr failure;
  const auto record = [&](std::exception_ptr error) {
    if (error && !failure) failure = error;
  };
  (asio::co_spawn(runtime::mainContext(), std::move(pieces), record), ...);
  runtime::mainContext().restart();
  runtime::mainContext().run();
  if (failure) std::rethrow_exception(failure);
}

// The final texts of a transcriber's results, joined.
asio::awaitable<void> collectFinalTexts(std::shared_ptr<platform::SpeechTranscriber> transcriber, std::string& text) {
  while (auto result = co_await transcriber->results().next()) {
    if (result->isFinal) text += result->text;
  }
}

// The result is named: GCC 12 miscompiles a bare co_await as a loop's
// condition, and the coroutine crashes when it first runs.
asio::awaitable<void> drainDetections(std::shared_ptr<platform::SpeechDetector> detector) {
  while (auto result = co_await detector->results().next()) {
  }
}

// Once the host has sent its last input, finalizes as the program does after
// "end", and times that from the moment the last input went out.
asio::awaitable<void> finalizeAfterTheLastInput(platform::AnalyzerEngine& engine,
                                                runtime::StreamConsumer<Clock::time_point>& lastInputSent,
                                                double& delayMs) {
  const auto sent = co_await lastInputSent.next();
  co_await engine.finalizeAndFinishThroughEndOfInput();
  if (sent) delayMs = millisecondsSince(*sent);
}

struct LiveAnalysis {
  double largestBacklogMs = 0;     // the most audio the analyzer's backlog held at once
  std::size_t refusedInputs = 0;   // inputs the input stream did not take
  double longestWaitMs = 0;        // the longest the host waited for room in the input stream
  double endToFinalizedMs = 0;     // from the last input to the end of the finalization
  std::string transcript;
  std::string failure;
};

// The backend's analyzer in-process, fed as the program feeds it: a host
// thread sends inputs of the pace's size, each when it is due, to a stream of
// 16 inputs and about a second of audio, waiting for room when it is full,
// while the main executor collects the results.
LiveAnalysis analyzeLive(const std::string& pcm, Pace pace) {
  using namespace platform;
  auto transcriber =
      std::make_shared<SpeechTranscriber>(Locale("en_US"), SpeechTranscriber::Preset::timeIndexedProgressiveTranscription);
  auto detector =
      std::make_shared<SpeechDetector>(SpeechDetector::DetectionOptions{SpeechDetector::SensitivityLevel::medium}, true);
  ModuleList modules{transcriber, detector};
  auto engine = sphinx::makeSphinxBackend()->makeAnalyzer(modules);
  const auto format = AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::pcmFormatInt16, 16'000.0, 1, false);

  // Made before the clock starts, so that the host thread only offers them.
  std::vector<AnalyzerInput> inputs;
  for (std::size_t offset = 0; offset < pcm.size(); offset += pace.chunkBytes) {
    const std::size_t bytes = std::min(pace.chunkBytes, pcm.size() - offset);
    auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, static_cast<std::uint32_t>(bytes / 2));
    std::memcpy(buffer->int16ChannelData()[0], pcm.data() + offset, bytes / 2 * 2);
    buffer->setFrameLength(static_cast<std::uint32_t>(bytes / 2));
    inputs.emplace_back(std::move(buffer), CMTimeMake(static_cast<std::int64_t>(offset / 2), 16'000));
  }

  LiveAnalysis analysis;
  auto inputStream = sayro::makeAnalyzerInputStream();
  auto lastInputSent = runtime::makeStream<Clock::time_point>(1);
  runOnMain(engine->prepareToAnalyze(format));
  runOnMain(engine->start(inputStream.consumer));

  std::thread host([&] {
    const auto started = Clock::now();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::this_thread::sleep_until(started + pace.interval * static_cast<long>(i));
      const auto sending = Clock::now();
      if (inputStream.producer.send(std::move(inputs[i])) != runtime::OfferResult::enqueued) ++analysis.refusedInputs;
      analysis.longestWaitMs = std::max(analysis.longestWaitMs, millisecondsSince(sending));
    }
    inputStream.producer.finish();
    lastInputSent.producer.offer(Clock::now());
    lastInputSent.producer.finish();
  });
  try {
    runOnMain(collectFinalTexts(transcriber, analysis.transcript), drainDetections(detector),
              finalizeAfterTheLastInput(*engine, lastInputSent.consumer, analysis.endToFinalizedMs));
  } catch (const platform::Error& error) {
    analysis.failure = error.domain() + " " + std::to_string(error.code()) + ": " + error.what();
  } catch (const std::exception& error) {
    analysis.failure = error.what();
  }
  host.join();
  analysis.largestBacklogMs = static_cast<double>(sphinx::largestBacklogSamples(*engine)) / 16.0;
  return analysis;
}

// A minute and more of dictation in a microphone's 20 ms frames, each sent
// the moment it has been captured: the joined recordings of the end-to-end
// test. Through sayro, for the delay from "end" to "result", its CPU and peak
// memory against the engine's own program fed the same frames at the same
// pace, side by side so that both see the same load on the machine, and its
// transcript against the program's; then through the backend's analyzer
// in-process, for the most audio its backlog held while the engine searched
// at the ends of utterances, and the longest the host waited for room in its
// input stream.
void BM_LiveDictation(benchmark::State& state) {
  const std::string pcm = sayro::testing::continuousSpeech();
  const Recording joined{"joined", "", pcm, ""};

  Measured engine, sayro;
  std::string sayroFailure, engineFailure;
  LiveAnalysis analysis;
  for (auto _ : state) {
    std::thread engineHost([&] {
      try {
        engine = runEngineAtPace(joined, kMicrophone);
      } catch (const std::exception& error) {
        engineFailure = error.what();
      }
    });
    try {
      sayro = runSayro(joined, kMicrophone);
    } catch (const std::exception& error) {
      sayroFailure = error.what();
    }
    engineHost.join();
    if (!engineFailure.empty()) throw std::runtime_error(engineFailure);
    analysis = analyzeLive(pcm, kMicrophone);
  }

  const std::string analyzerText = joinedWords(analysis.transcript);
  char row[512];
  std::snprintf(row, sizeof row,
                "%.2f s of audio in 20 ms frames at the pace of speech\n"
                "  sayro:    end->result %4.0f ms  cpu %5.2f s (engine's program at that pace %5.2f s)"
                "  peak %6.1f MB (%6.1f MB)\n"
                "  analyzer: largest backlog %5.0f ms of audio  refused inputs %zu  longest wait for room %4.0f ms"
                "  end->finalized %4.0f ms\n",
                joined.seconds(), sayro.endToResultMs, sayro.cpuSeconds, engine.cpuSeconds, sayro.peakMegabytes,
                engine.peakMegabytes, analysis.largestBacklogMs, analysis.refusedInputs, analysis.longestWaitMs,
                analysis.endToFinalizedMs);
  std::string report = row;
  if (!sayroFailure.empty()) report += "  sayro failed: " + sayroFailure + "\n";
  if (!analysis.failure.empty()) report += "  the analyzer failed: " + analysis.failure + "\n";
  report += "  sayro:    " + sayro.transcript + "\n  analyzer: " + analyzerText + "\n  engine:   " + engine.transcript + "\n";
  std::fputs(report.c_str(), stdout);

  state.counters["audio_s"] = joined.seconds();
  state.counters["sayro_completed"] = sayroFailure.empty() ? 1 : 0;
  state.counters["end_to_result_ms"] = sayro.endToResultMs;
  state.counters["sayro_cpu_s"] = sayro.cpuSeconds;
  state.counters["engine_cpu_s"] = engine.cpuSeconds;
  state.counters["cpu_ratio"] = sayro.cpuSeconds / engine.cpuSeconds;
  state.counters["peak_gap_MB"] = sayro.peakMegabytes - engine.peakMegabytes;
  state.counters["same_transcript"] = sayro.transcript == engine.transcript ? 1 : 0;
  state.counters["backlog_max_ms"] = analysis.largestBacklogMs;
  state.counters["refused_inputs"] = static_cast<double>(analysis.refusedInputs);
  state.counters["host_wait_max_ms"] = analysis.longestWaitMs;
  state.counters["analyzer_end_to_finalized_ms"] = analysis.endToFinalizedMs;
  state.counters["analyzer_same_transcript"] = analyzerText == engine.transcript ? 1 : 0;
}

BENCHMARK(BM_LiveDictation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---------------------------------------------------------------- as fast as the pipe takes it

// A recording in a temporary headerless file, for the engine's program to
// read; the file goes with it.
class TemporaryRecording {
 public:
  TemporaryRecording(std::string name, std::string pcm) {
    std::string pattern = (fs::temp_directory_path() / "sayro-dictation-XXXXXX.raw").string();
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::runtime_error("no temporary file");
    ::close(fd);
    std::ofstream(pattern, std::ios::binary) << pcm;
    recording_ = Recording{std::move(name), pattern, std::move(pcm), ""};
  }
  ~TemporaryRecording() { fs::remove(recording_.file); }
  TemporaryRecording(const TemporaryRecording&) = delete;
  TemporaryRecording& operator=(const TemporaryRecording&) = delete;
  const Recording& recording() const { return recording_; }

 private:
  Recording recording_;
};

// The joined minute written in 100 ms chunks as fast as the pipe takes it,
// then "end", as a host sends a recording it does not pace: sayro holds the
// host back to the decoder's pace. Set against the engine's program reading
// the same audio from a file, in audio seconds per wall-clock second from the
// start of each process to its end, and in peak memory. The machine's speed
// drifts over tens of seconds, so the two go in pairs, one right after the
// other and in turns first, and the ratio is the median of the pairs'.
void BM_UnpacedDictation(benchmark::State& state) {
  constexpr int kRounds = 3;
  const TemporaryRecording temporary("joined", sayro::testing::continuousSpeech());
  const Recording& joined = temporary.recording();
  std::vector<double> sayroSpeeds, engineSpeeds, ratios;
  double sayroPeak = 0, enginePeak = 0;
  bool sameTranscripts = true;
  std::string sayroFailure;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && sayroFailure.empty(); ++round) {
      Measured engine, sayro;
      if (round % 2 == 0) engine = runEngine(joined);
      try {
        sayro = runSayro(joined, kUnpacedFrames);
      } catch (const std::exception& error) {
        sayroFailure = error.what();
      }
      if (round % 2 == 1) engine = runEngine(joined);
      engineSpeeds.push_back(joined.seconds() / engine.wallSeconds);
      enginePeak = std::max(enginePeak, engine.peakMegabytes);
      if (!sayroFailure.empty()) break;
      sayroSpeeds.push_back(joined.seconds() / sayro.wallSeconds);
      ratios.push_back(sayroSpeeds.back() / engineSpeeds.back());
      sayroPeak = std::max(sayroPeak, sayro.peakMegabytes);
      sameTranscripts = sameTranscripts && sayro.transcript == engine.transcript;
    }
  }
  const double sayroSpeed = sayroSpeeds.empty() ? 0.0 : median(sayroSpeeds);
  const double engineSpeed = median(engineSpeeds);
  std::string report;
  char row[512];
  std::snprintf(row, sizeof row, "%.2f s of audio in 100 ms chunks as fast as the pipe takes them\n",
                joined.seconds());
  report += row;
  for (std::size_t i = 0; i < engineSpeeds.size(); ++i) {
    if (i < sayroSpeeds.size()) {
      std::snprintf(row, sizeof row,
                    "  sayro %5.2f audio s per s, engine's program (from a file) %5.2f: ratio %4.2f\n",
                    sayroSpeeds[i], engineSpeeds[i], ratios[i]);
    } else {
      std::snprintf(row, sizeof row, "  engine's program (from a file) %5.2f audio s per s\n", engineSpeeds[i]);
    }
    report += row;
  }
  std::snprintf(row, sizeof row, "  peak %6.1f MB, engine's program %6.1f MB\n", sayroPeak, enginePeak);
  report += row;
  if (!sayroFailure.empty()) report += "  sayro failed: " + sayroFailure + "\n";
  std::fputs(report.c_str(), stdout);

  // A failed run has no figures of its own to set against the engine's.
  const bool completed = sayroFailure.empty();
  const double none = std::nan("");
  state.counters["sayro_completed"] = completed ? 1 : 0;
  state.counters["sayro_audio_s_per_s"] = completed ? sayroSpeed : none;
  state.counters["engine_audio_s_per_s"] = engineSpeed;
  state.counters["throughput_ratio"] = completed ? median(ratios) : none;
  state.counters["sayro_peak_MB"] = completed ? sayroPeak : none;
  state.counters["engine_peak_MB"] = enginePeak;
  state.counters["peak_gap_MB"] = completed ? sayroPeak - enginePeak : none;
  state.counters["same_transcripts"] = completed && sameTranscripts ? 1 : 0;
}

BENCHMARK(BM_UnpacedDictation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---------------------------------------------------------------- cancel

const std::string kCancelCommand = "{\"type\":\"cancel\"}\n";

// What a run looked like from the host's side.
struct Exchange {
  std::vector<std::pair<std::string, Clock::time_point>> lines;  // each with when it was read
  Clock::time_point hostStarted;
  std::optional<Clock::time_point> mark;  // what the host returned
  int exitStatus = -1;
};

// The latest end of the segments an "update" line shows, in milliseconds of
// audio; 0 for other lines.
std::int64_t shownUpToMs(const std::string& line) {
  if (line.find("\"event\":\"update\"") == std::string::npos) return 0;
  simdjson::dom::parser parser;
  simdjson::dom::array segments;
  if (parser.parse(line)["segments"].get(segments) != simdjson::SUCCESS) return 0;
  std::int64_t latest = 0;
  for (const auto segment : segments) {
    std::int64_t endMs = 0;
    if (segment["endMs"].get(endMs) == simdjson::SUCCESS) latest = std::max(latest, endMs);
  }
  return latest;
}

// Runs sayro with `host` writing to its input, with blocking writes, on a
// thread of its own from "ready" on (the input is closed when it returns),
// while this thread reads every line the moment it comes. The host is also
// given how far the texts shown so far reach into the audio.
template <class Host>
Exchange exchange(Host host) {
  const Child child = start({SAYRO_BINARY, "recognize", "en-US"}, true);
  Exchange run;
  std::atomic<std::int64_t> shownMs{0};
  std::thread writer;
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(child.output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const auto now = Clock::now();
    takeLines(pending, buffer, got, [&](std::string line) {
      run.lines.emplace_back(std::move(line), now);
      shownMs = std::max(shownMs.load(), shownUpToMs(run.lines.back().first));
      if (!writer.joinable() && run.lines.back().first == "{\"event\":\"ready\"}") {
        run.hostStarted = now;
        writer = std::thread([&] {
          run.mark = host(child.input, shownMs);
          ::close(child.input);
        });
      }
    });
  }
  if (writer.joinable()) {
    writer.join();
  } else {
    ::close(child.input);
  }
  ::close(child.output);
  Measured measured;
  run.exitStatus = reap(child, measured);
  return run;
}

bool isCancelledError(const std::string& line) {
  simdjson::dom::parser parser;
  const auto document = parser.parse(line);
  std::string_view event, code;
  return document["event"].get(event) == simdjson::SUCCESS && event == "error" &&
         document["code"].get(code) == simdjson::SUCCESS && code == "cancelled";
}

bool hasFinalText(const std::string& line) { return line.find("\"final\":true") != std::string::npos; }

struct CancelOutcome {
  bool sent = false;         // "cancel" went out: sayro was still reading
  bool answered = false;     // the "cancelled" error was the last line, and the exit status 1
  double delayMs = 0;        // from starting to write "cancel" to reading that error
  double writingMs = 0;      // from "ready" to starting to write "cancel"
  bool finalBefore = false;  // a final text came before the error
  std::string lastLine;
};

// A run whose host returned the moment it began to write "cancel".
CancelOutcome cancelOutcome(const Exchange& exchange) {
  CancelOutcome outcome;
  outcome.sent = exchange.mark.has_value();
  if (exchange.lines.empty()) return outcome;
  outcome.lastLine = exchange.lines.back().first;
  outcome.answered = outcome.sent && exchange.exitStatus == 1 && isCancelledError(outcome.lastLine);
  for (const auto& [line, read] : exchange.lines) {
    if (isCancelledError(line)) {
      if (outcome.sent) outcome.delayMs = std::chrono::duration<double, std::milli>(read - *exchange.mark).count();
      break;
    }
    outcome.finalBefore = outcome.finalBefore || hasFinalText(line);
  }
  if (outcome.sent) {
    outcome.writingMs = std::chrono::duration<double, std::milli>(*exchange.mark - exchange.hostStarted).count();
  }
  return outcome;
}

// The value at or below which this share of the values lies (nearest rank).
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

// The joined minute written in 100 ms chunks as fast as the pipe takes it,
// from one thread whose writes block while sayro holds it back, and "cancel"
// the moment the last chunk is written: the answer waits only for what is
// queued ahead of the "cancel", which the holding back keeps to seconds of
// audio.
void BM_CancelAfterAFlood(benchmark::State& state) {
  constexpr int kRounds = 3;
  const std::string pcm = sayro::testing::continuousSpeech();
  const auto lines = audioCommands(pcm, kUnpacedFrames.chunkBytes);
  std::vector<CancelOutcome> outcomes;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      outcomes.push_back(cancelOutcome(exchange([&](int input, const auto&) -> std::optional<Clock::time_point> {
        for (const auto& line : lines) {
          if (!writeAll(input, line)) return std::nullopt;
        }
        const auto cancelling = Clock::now();
        if (!writeAll(input, kCancelCommand)) return std::nullopt;
        return cancelling;
      })));
    }
  }
  char head[128];
  std::snprintf(head, sizeof head, "%.2f s of audio in 100 ms chunks as fast as the pipe takes them, then \"cancel\"\n",
                static_cast<double>(pcm.size()) / 32'000.0);
  std::string report = head;
  std::vector<double> delays;
  std::size_t answered = 0;
  for (const auto& outcome : outcomes) {
    char row[256];
    std::snprintf(row, sizeof row, "  audio written in %5.2f s  cancel->cancelled %5.0f ms%s\n",
                  outcome.writingMs / 1000.0, outcome.delayMs,
                  outcome.answered ? ""
                  : outcome.sent   ? "  not answered by \"cancelled\""
                                   : "  \"cancel\" never went out");
    report += row;
    if (!outcome.answered) report += "    last line: " + outcome.lastLine.substr(0, 200) + "\n";
    if (outcome.answered) {
      ++answered;
      delays.push_back(outcome.delayMs);
    }
  }
  std::fputs(report.c_str(), stdout);

  const double none = std::nan("");
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(outcomes.size());
  state.counters["cancel_to_cancelled_ms"] = delays.empty() ? none : median(delays);
  state.counters["cancel_to_cancelled_max_ms"] = delays.empty() ? none : *std::ranges::max_element(delays);
}

BENCHMARK(BM_CancelAfterAFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Where the engine leaves speech, fed as the backend's session feeds it (see
// engineWork), and how long its final search takes there; timed in-process
// on the backend's decoder.
struct UtteranceEnd {
  std::size_t sample = 0;  // the end of the block after which the engine left speech
  double decodingMs = 0;   // decoding up to there
  double searchMs = 0;     // then the final search
};

UtteranceEnd timeUtteranceEnd(const platform::sphinx::DecoderSettings& settings, const std::string& pcm) {
  constexpr std::size_t kBlockSamples = 2048;
  std::vector<std::int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  auto decoder = platform::sphinx::Decoder::load(settings);
  decoder->startUtterance();
  bool inSpeech = false;
  const auto started = Clock::now();
  for (std::size_t at = 0; at + kBlockSamples <= samples.size(); at += kBlockSamples) {
    decoder->process(std::span<const std::int16_t>(samples).subspan(at, kBlockSamples));
    if (decoder->inSpeech()) {
      inSpeech = true;
      benchmark::DoNotOptimize(decoder->hypothesis());
    } else if (inSpeech) {
      UtteranceEnd end{at + kBlockSamples, millisecondsSince(started), 0};
      const auto searching = Clock::now();
      decoder->endUtterance();
      benchmark::DoNotOptimize(decoder->hypothesis());
      benchmark::DoNotOptimize(decoder->wordFrames());
      end.searchMs = millisecondsSince(searching);
      return end;
    }
  }
  throw std::runtime_error("the engine never left speech");
}

// Low noise, well under a quiet room's: the engine hears no speech in it.
std::string quiet(std::chrono::milliseconds length) {
  std::string pcm;
  std::uint32_t state = 1;
  for (long i = 0; i < length.count() * 16; ++i) {
    state = state * 1'664'525u + 1'013'904'223u;
    const auto sample = static_cast<std::int16_t>(static_cast<int>(state >> 25) - 64);
    pcm += static_cast<char>(sample & 0xff);
    pcm += static_cast<char>((sample >> 8) & 0xff);
  }
  return pcm;
}

// How a host stalls and then speaks: the audio up to a second before the
// engine leaves speech written as fast as the pipe takes it, a pause until
// the texts shown reach close to its end (the decoder has caught up), then
// the rest in 20 ms frames at the pace of speech, so that the search begins
// at a known moment: right after the frame that completes the block it
// follows.
struct NearTheEnd {
  std::vector<std::string> burst;  // 100 ms chunks
  std::int64_t burstMs;
  std::chrono::milliseconds longestPause;
  std::vector<std::string> frames;  // 20 ms frames
  std::size_t lastFrameBeforeSearch;
};

NearTheEnd nearTheEnd(const std::string& pcm, const UtteranceEnd& end) {
  constexpr std::size_t kLead = 16'000;  // samples
  const std::size_t burstBytes = end.sample > kLead ? (end.sample - kLead) * 2 / 640 * 640 : 0;
  NearTheEnd plan;
  plan.burst = audioCommands(std::string_view(pcm).substr(0, burstBytes), kUnpacedFrames.chunkBytes);
  plan.burstMs = static_cast<std::int64_t>(burstBytes / 32);
  // Twice what the engine alone takes over that audio, and some.
  const double burstDecodingMs =
      end.decodingMs * static_cast<double>(burstBytes) / static_cast<double>(end.sample * 2);
  plan.longestPause = std::chrono::milliseconds(static_cast<long>(2 * burstDecodingMs) + 300);
  plan.frames = audioCommands(std::string_view(pcm).substr(burstBytes), kMicrophone.chunkBytes, plan.burst.size());
  plan.lastFrameBeforeSearch = (end.sample * 2 - burstBytes - 1) / kMicrophone.chunkBytes;
  return plan;
}

// Writes the plan, and once `afterSearchStart` has passed since the frame
// that starts the search went out, "cancel" (never: writes every frame, then
// "end"). Returns when that frame went out.
std::optional<Clock::time_point> speakNearTheEnd(int input, const std::atomic<std::int64_t>& shownMs,
                                                 const NearTheEnd& plan,
                                                 std::optional<std::chrono::microseconds> afterSearchStart) {
  for (const auto& line : plan.burst) {
    if (!writeAll(input, line)) return std::nullopt;
  }
  // A text shows at most once a 128 ms block, and only when it changes.
  const auto pauseEnds = Clock::now() + plan.longestPause;
  while (shownMs < plan.burstMs - 300 && Clock::now() < pauseEnds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto started = Clock::now();
  std::optional<Clock::time_point> searchStart;
  for (std::size_t i = 0; i < plan.frames.size(); ++i) {
    const auto due = started + kMicrophone.interval * static_cast<long>(i);
    if (searchStart && afterSearchStart && *searchStart + *afterSearchStart <= due) break;
    std::this_thread::sleep_until(due);
    if (!writeAll(input, plan.frames[i])) return std::nullopt;
    if (i == plan.lastFrameBeforeSearch) searchStart = Clock::now();
  }
  if (!searchStart) return std::nullopt;
  if (!afterSearchStart) return writeAll(input, "{\"type\":\"end\"}\n") ? searchStart : std::nullopt;
  std::this_thread::sleep_until(*searchStart + *afterSearchStart);
  const auto cancelling = Clock::now();
  return writeAll(input, kCancelCommand) ? std::optional(cancelling) : std::nullopt;
}

// One long utterance, then quiet: "cancel" sent at moments spread over the
// engine's final search at its end, which sayro does not wait for. The
// search's length is timed in-process, and where it lies, from the frame
// that completes its block to the final text, through sayro; the machine's
// load moves the latter, so the moments span the search's place in the
// earliest of those runs to its place in the latest.
void BM_CancelDuringTheFinalSearch(benchmark::State& state) {
  constexpr int kTimings = 3;
  constexpr int kCancels = 20;
  const auto settings = backendSettings();
  // One utterance of 7 s: speech from about 0.1 s to the end, without a pause.
  const std::string pcm =
      sayro::testing::pcmOf(kRecordings / "librivox" / "sense_and_sensibility_01_austen_64kb-0870.wav") +
      quiet(std::chrono::milliseconds(1'500));
  std::vector<double> searches, finalTexts, delays;
  std::vector<CancelOutcome> outcomes;
  std::vector<double> offsets;
  for (auto _ : state) {
    std::vector<UtteranceEnd> ends;
    for (int i = 0; i < kTimings; ++i) ends.push_back(timeUtteranceEnd(settings, pcm));
    for (const auto& end : ends) searches.push_back(end.searchMs);
    const auto plan = nearTheEnd(pcm, ends.back());
    for (int i = 0; i < kTimings; ++i) {
      const auto run = exchange(
          [&](int input, const auto& shownMs) { return speakNearTheEnd(input, shownMs, plan, std::nullopt); });
      for (const auto& [line, read] : run.lines) {
        if (run.mark && hasFinalText(line)) {
          finalTexts.push_back(std::chrono::duration<double, std::milli>(read - *run.mark).count());
          break;
        }
      }
    }
    if (finalTexts.empty()) throw std::runtime_error("sayro gave no final text for the utterance");
    // The search ends with the final text, and began its length before.
    const double searchMs = median(searches);
    const double firstMs = std::max(0.0, *std::ranges::min_element(finalTexts) - searchMs);
    const double spanMs = *std::ranges::max_element(finalTexts) - firstMs;
    for (int i = 0; i < kCancels; ++i) {
      const double offset = firstMs + spanMs * (i + 0.5) / kCancels;
      offsets.push_back(offset);
      const auto after = std::chrono::microseconds(static_cast<long>(offset * 1000));
      outcomes.push_back(cancelOutcome(
          exchange([&](int input, const auto& shownMs) { return speakNearTheEnd(input, shownMs, plan, after); })));
    }
  }
  std::size_t answered = 0;
  std::vector<double> searchDelays;  // of the cancels that came before the final text
  std::string table;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& outcome = outcomes[i];
    char row[256];
    std::snprintf(row, sizeof row, "  %4.0f ms after the search's frame: cancel->cancelled %4.0f ms%s%s\n",
                  offsets[i], outcome.delayMs, outcome.finalBefore ? "  after the final text" : "",
                  outcome.answered ? "" : "  not answered by \"cancelled\"");
    table += row;
    if (outcome.answered) {
      ++answered;
      delays.push_back(outcome.delayMs);
      if (!outcome.finalBefore) searchDelays.push_back(outcome.delayMs);
    }
  }
  char head[256];
  std::snprintf(head, sizeof head,
                "a 7 s utterance, then quiet: final search %4.0f ms in-process, final text %4.0f to %4.0f ms after"
                " the frame that completes the block it follows\n",
                median(searches), *std::ranges::min_element(finalTexts), *std::ranges::max_element(finalTexts));
  std::fputs((head + table).c_str(), stdout);

  state.counters["final_search_ms"] = median(searches);
  state.counters["final_text_ms"] = median(finalTexts);
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(outcomes.size());
  state.counters["cancelled_before_final"] = static_cast<double>(searchDelays.size());
  const double none = std::nan("");
  state.counters["cancel_to_cancelled_p95_ms"] = delays.empty() ? none : percentile(delays, 0.95);
  state.counters["cancel_to_cancelled_max_ms"] = delays.empty() ? none : *std::ranges::max_element(delays);
  state.counters["before_final_max_ms"] = searchDelays.empty() ? none : *std::ranges::max_element(searchDelays);
}

BENCHMARK(BM_CancelDuringTheFinalSearch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
