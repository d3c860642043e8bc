// Recognition against the engine alone: each recording goes once through
// `sayro recognize en-US` (streamed over its protocol as fast as the pipe
// takes it, in 2 s chunks; the analyzer takes them into a backlog of its own
// that holds far more than one recording) and once through the engine's own
// continuous-listening program on the same model. Reports, as counters, CPU
// seconds per second of audio and their ratio, peak memory and its
// difference, sayro's delay from writing "end" to reading "result", and the
// word error rate of both against the reference texts. A second benchmark
// measures that delay as a live host sees it, with the audio sent at the
// pace of speech, and splits it into what the engine alone would still have
// to do after "end" (the decoding left behind, then its final search, both
// timed in-process on the backend's decoder, fed as the backend feeds it) and
// what lies beyond that. A third dictates over a minute of joined recordings
// in a microphone's 20 ms frames at the pace of speech: through sayro, for
// the delay from "end" to "result", and through the backend's analyzer
// in-process, for the most audio its backlog held while the engine searched
// at the ends of utterances.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <cerrno>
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
  double peakMegabytes = 0;
  double endToResultMs = 0;  // sayro only
};

struct Child {
  pid_t pid = -1;
  int input = -1;   // -1: standard input is /dev/null
  int output = -1;
};

// The benchmark plays the host: a sayro that has ended shows as EPIPE on its
// input, then as its last line, never as SIGPIPE ending the benchmark.
void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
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
  return Child{pid, withInput ? input[1] : -1, output[0]};
}

// Waits for the child and fills in what the kernel counted for it; true when
// it exited with status 0.
bool reap(const Child& child, Measured& measured) {
  int status = 0;
  rusage usage{};
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
  measured.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  measured.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  if (!reap(child, measured)) throw std::runtime_error("the engine's program failed on " + recording.name);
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
constexpr Pace kMicrophone{640, std::chrono::milliseconds(20)};  // a microphone's frames as they are captured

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
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
        const std::string line = pending.substr(0, newline);
        lastLine = line;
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
  if (!reap(child, measured)) throw std::runtime_error("sayro failed on " + recording.name + ": " + lastLine);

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
  std::size_t refusedInputs = 0;   // inputs the full input stream dropped: sayro's "invalidInput"
  double endToFinalizedMs = 0;     // from the last input to the end of the finalization
  std::string transcript;
  std::string failure;
};

// The backend's analyzer in-process, fed as the program feeds it: a host
// thread offers inputs of the pace's size, each when it is due, to a stream of
// 16 inputs, while the main executor collects the results.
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
  auto inputStream = runtime::makeStream<AnalyzerInput>(runtime::kDefaultStreamCapacity);
  auto lastInputSent = runtime::makeStream<Clock::time_point>(1);
  runOnMain(engine->prepareToAnalyze(format));
  runOnMain(engine->start(inputStream.consumer));

  std::thread host([&] {
    const auto started = Clock::now();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::this_thread::sleep_until(started + pace.interval * static_cast<long>(i));
      if (inputStream.producer.offer(std::move(inputs[i])) != runtime::OfferResult::enqueued) ++analysis.refusedInputs;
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

std::string joinedWords(const std::string& text) {
  std::string joined;
  for (const auto& word : wordsOf(text)) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// A minute and more of dictation in a microphone's 20 ms frames, each sent
// the moment it has been captured: the joined recordings of the end-to-end
// test. Through sayro, for the delay from "end" to "result", its CPU and peak
// memory against the engine's own program on the same audio, and its
// transcript against the program's; then through the backend's analyzer
// in-process, for the most audio its backlog held while the engine searched
// at the ends of utterances, and the inputs its full input stream refused.
void BM_LiveDictation(benchmark::State& state) {
  const std::string pcm = sayro::testing::continuousSpeech();
  std::string pattern = (fs::temp_directory_path() / "sayro-dictation-XXXXXX.raw").string();
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw std::runtime_error("no temporary file");
  ::close(fd);
  std::ofstream(pattern, std::ios::binary) << pcm;
  const Recording joined{"joined", pattern, pcm, ""};

  Measured engine, sayro;
  std::string sayroFailure;
  LiveAnalysis analysis;
  for (auto _ : state) {
    engine = runEngine(joined);
    try {
      sayro = runSayro(joined, kMicrophone);
    } catch (const std::exception& error) {
      sayroFailure = error.what();
    }
    analysis = analyzeLive(pcm, kMicrophone);
  }
  fs::remove(pattern);

  const std::string analyzerText = joinedWords(analysis.transcript);
  char row[512];
  std::snprintf(row, sizeof row,
                "%.2f s of audio in 20 ms frames at the pace of speech\n"
                "  sayro:    end->result %4.0f ms  cpu %5.2f s (engine's program %5.2f s)  peak %6.1f MB (%6.1f MB)\n"
                "  analyzer: largest backlog %5.0f ms of audio  refused inputs %zu  end->finalized %4.0f ms\n",
                joined.seconds(), sayro.endToResultMs, sayro.cpuSeconds, engine.cpuSeconds, sayro.peakMegabytes,
                engine.peakMegabytes, analysis.largestBacklogMs, analysis.refusedInputs, analysis.endToFinalizedMs);
  std::string report = row;
  if (!sayroFailure.empty()) report += "  sayro failed: " + sayroFailure + "\n";
  if (!analysis.failure.empty()) report += "  the analyzer failed: " + analysis.failure + "\n";
  report += "  sayro:    " + sayro.transcript + "\n  analyzer: " + analyzerText + "\n  engine:   " + engine.transcript + "\n";
  std::fputs(report.c_str(), stdout);

  state.counters["audio_s"] = joined.seconds();
  state.counters["sayro_completed"] = sayroFailure.empty() ? 1 : 0;
  state.counters["end_to_result_ms"] = sayro.endToResultMs;
  state.counters["cpu_ratio"] = sayro.cpuSeconds / engine.cpuSeconds;
  state.counters["peak_gap_MB"] = sayro.peakMegabytes - engine.peakMegabytes;
  state.counters["same_transcript"] = sayro.transcript == engine.transcript ? 1 : 0;
  state.counters["backlog_max_ms"] = analysis.largestBacklogMs;
  state.counters["refused_inputs"] = static_cast<double>(analysis.refusedInputs);
  state.counters["analyzer_end_to_finalized_ms"] = analysis.endToFinalizedMs;
  state.counters["analyzer_same_transcript"] = analyzerText == engine.transcript ? 1 : 0;
}

BENCHMARK(BM_LiveDictation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
