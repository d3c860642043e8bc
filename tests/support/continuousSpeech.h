// Over a minute of continuous speech made of Debian's PocketSphinx test
// recordings joined back to back, as a live dictation test or benchmark
// streams it; and the samples of one recording, WAV or headerless.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace sayro::testing {

inline const std::filesystem::path kTestRecordings = "/usr/share/pocketsphinx/test/data";

// The 16-bit samples of a 16 kHz mono recording: a WAV file's "data" chunk,
// or the whole of a headerless file.
inline std::string pcmOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return bytes;
  auto field = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return static_cast<std::size_t>(value);
  };
  for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + field(at + 4) + field(at + 4) % 2) {
    if (bytes.compare(at, 4, "data") == 0) return bytes.substr(at + 8, std::min(field(at + 4), bytes.size() - at - 8));
  }
  throw std::runtime_error(path.string() + " is a WAV file without data");
}

// The recordings in a fixed order, without silence between them, repeated
// from the first until there is at least `minimum` of audio; whole recordings
// only, so that no word is cut.
inline std::string continuousSpeech(std::chrono::seconds minimum = std::chrono::seconds(60)) {
  static const char* const kFiles[] = {
      "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
      "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
      "librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
      "librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
      "librivox/sense_and_sensibility_01_austen_64kb-0930.wav",
      "cards/001.wav",
      "cards/002.wav",
      "cards/003.wav",
      "cards/004.wav",
      "cards/005.wav",
      "goforward.raw",
      "something.raw",
      "numbers.raw",
  };
  const auto minimumBytes = static_cast<std::size_t>(minimum.count()) * 16'000 * 2;
  std::string pcm;
  for (std::size_t i = 0; pcm.size() < minimumBytes; i = (i + 1) % std::size(kFiles)) {
    std::string samples = pcmOf(kTestRecordings / kFiles[i]);
    samples.resize(samples.size() / 2 * 2);
    if (samples.empty()) throw std::runtime_error(std::string(kFiles[i]) + " holds no audio");
    pcm += samples;
  }
  return pcm;
}

}  // namespace sayro::testing
