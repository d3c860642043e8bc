// Command ingestion throughput: realistic "audio" command lines cut from
// 64 KiB reads, decoded, their base64 decoded and copied into PCM buffers,
// for 100 ms chunks and for the largest chunk. Rates are bytes of input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/Audio.h"
#include "platform/Base64.h"
#include "x86_64/CommandFramer.h"
#include "x86_64/InputCommandDecoder.h"
#include "x86_64/audioChunk.h"
#include "tests/support/base64Encode.h"

namespace {

// About 4 MiB of audio commands, as a host writes them, each chunk with its
// own noise-like samples.
struct Input {
  // A fixed seed gives every benchmark and every run the same bytes. The chunk count is at least
  // 16 and otherwise about 4 MiB of raw audio: 4,194,304 / 3,200 gives 1,310 chunks, and 4,194,304
  // / 64,000 gives 65.
  explicit Input(std::size_t chunkBytes) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::size_t chunks = std::max<std::size_t>(16, (4u << 20) / chunkBytes);
    for (std::size_t seq = 0; seq < chunks; ++seq) {
      std::vector<std::uint8_t> audio(chunkBytes);
      for (auto& b : audio) b = static_cast<std::uint8_t>(byte(random));
      data.push_back(sayro::testing::base64Encode(audio));
      lines.push_back(R"({"type":"audio","seq":)" + std::to_string(seq) + R"(,"data":")" + data.back() + "\"}");
      text += lines.back() + "\n";
    }
  }

  // Base64 payloads alone, read by Base64 and AudioInput; their sum is the byte count those two
  // report.
  std::vector<std::string> data;
  // Whole command lines without a line feed, which Decoding turns into PaddedLines.
  std::vector<std::string> lines;
  // All lines, each ending in a line feed, as one stream for the framer to cut.
  std::string text;
};

// Built once on first call and shared by every later call, so no benchmark times the format's
// creation.
const std::shared_ptr<const platform::AVAudioFormat>& inputFormat() {
  static const auto format =
      platform::AVAudioFormat::initWithCommonFormat(platform::AVAudioCommonFormat::pcmFormatInt16, 16000.0, 1, false);
  return format;
}

// The whole road from the bytes of standard input to analyzer inputs, minus
// the read() calls themselves.
void Ingestion(benchmark::State& state) {
  // Generating the input happens before the timed loop, so only ingestion is measured.
  const Input input(static_cast<std::size_t>(state.range(0)));
  sayro::InputCommandDecoder decoder;
  sayro::PaddedLine line;
  for (auto _ : state) {
    // A fresh framer each pass keeps a partial line from one pass out of the next.
    sayro::CommandFramer framer;
    std::int64_t sampleCount = 0;
    // Cuts the text into pieces of kReadSize bytes, as reads would deliver them; the last piece
    // holds what remains.
    for (std::size_t offset = 0; offset < input.text.size(); offset += sayro::CommandFramer::kReadSize) {
      const std::size_t count = std::min(sayro::CommandFramer::kReadSize, input.text.size() - offset);
      if (!framer.append(input.text.data() + offset, count)) state.SkipWithError("limit");
      // Drains every complete line after each append. A line split across two pieces comes out
      // only after the piece that finishes it.
      while (framer.nextLine(line)) {
        const auto command = decoder.decode(line);
        // sampleCount restarts at zero each pass and moves by each buffer's frames, so every input
        // is placed right after the one before.
        auto analyzerInput = sayro::makeAudioInput(*command.data, sampleCount, inputFormat());
        sampleCount += analyzerInput.buffer->frameLength();
        benchmark::DoNotOptimize(analyzerInput);
      }
    }
  }
  // The rate counts all command text, JSON included, so Ingestion, Framing and Decoding compare on
  // the same bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}
// 3,200 bytes are 1,600 samples, or 100 ms at 16 kHz; 64,000 bytes are 2 s.
BENCHMARK(Ingestion)->Arg(3'200)->Arg(64'000);

void Framing(benchmark::State& state) {
  const Input input(static_cast<std::size_t>(state.range(0)));
  sayro::PaddedLine line;
  for (auto _ : state) {
    sayro::CommandFramer framer;
    for (std::size_t offset = 0; offset < input.text.size(); offset += sayro::CommandFramer::kReadSize) {
      const std::size_t count = std::min(sayro::CommandFramer::kReadSize, input.text.size() - offset);
      framer.append(input.text.data() + offset, count);
      while (framer.nextLine(line)) benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}
BENCHMARK(Framing)->Arg(3'200)->Arg(64'000);

void Decoding(benchmark::State& state) {
  const Input input(static_cast<std::size_t>(state.range(0)));
  std::vector<sayro::PaddedLine> lines(input.lines.size());
  // Copying into PaddedLines happens before timing, so only decode is measured.
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].assign(input.lines[i]);
  sayro::InputCommandDecoder decoder;
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(decoder.decode(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}
BENCHMARK(Decoding)->Arg(3'200)->Arg(64'000);

void Base64(benchmark::State& state) {
  const Input input(static_cast<std::size_t>(state.range(0)));
  // Sized to one chunk's raw bytes, the most any payload here decodes to.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& data : input.data) bytes += data.size();
  for (auto _ : state) {
    for (const auto& data : input.data) {
      benchmark::DoNotOptimize(platform::base64DecodeInto(data, out.data()));
      // Makes the decoded bytes count as observed, so the decode into out is not dropped.
      benchmark::ClobberMemory();
    }
  }
  // Unlike the command benchmarks, this rate is per base64 byte, without the JSON around it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(Base64)->Arg(3'200)->Arg(64'000);

void AudioInput(benchmark::State& state) {
  const Input input(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& data : input.data) bytes += data.size();
  for (auto _ : state) {
    std::int64_t sampleCount = 0;
    for (const auto& data : input.data) {
      auto analyzerInput = sayro::makeAudioInput(data, sampleCount, inputFormat());
      sampleCount += analyzerInput.buffer->frameLength();
      benchmark::DoNotOptimize(analyzerInput);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(AudioInput)->Arg(3'200)->Arg(64'000);

}  // namespace

BENCHMARK_MAIN();
