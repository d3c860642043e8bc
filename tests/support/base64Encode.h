// Standard base64 with padding, as a host writes audio chunks; for tests and
// benchmarks, which play the host.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sayro::testing {

// Each three bytes become four characters, and a last group of one or two bytes is padded with
// '='; e.g. "Ma" (0x4D 0x61) forms group 0x4D6100, giving T, W, E and one '=', so "TWE=".
inline std::string base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Exactly four characters per started group of three; an empty input gives an empty string.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | b1 << 8 | b2;
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

inline std::string base64Encode(std::string_view bytes) {
  // Reads the characters as raw bytes, with no change to them.
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace sayro::testing
