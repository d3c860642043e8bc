// Strict base64 decoding with four lookup tables: each character's table
// entry already holds its six bits at their place in the three output bytes,
// so a group of four characters costs four loads and three ORs, and one
// out-of-range bit in every invalid entry lets the whole text be checked once
// at the end instead of once per character.
#include "platform/Base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace platform {
namespace {

static_assert(std::endian::native == std::endian::little, "groups are stored as little-endian words");

// Bit 24 is never set by a valid group; every invalid character sets it.
constexpr std::uint32_t kInvalid = 0x01FFFFFF;
constexpr std::uint32_t kInvalidBit = 0x01000000;

constexpr int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Tables {
  // One table per position in the group of four characters.
  std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
};

constexpr Tables makeTables() {
  Tables t;
  for (unsigned i = 0; i < 256; ++i) {
    const int s = sextet(static_cast<unsigned char>(i));
    if (s < 0) {
      t.d0[i] = t.d1[i] = t.d2[i] = t.d3[i] = kInvalid;
      continue;
    }
    const auto v = static_cast<std::uint32_t>(s);
    t.d0[i] = v << 2;                              // byte 0, high six bits
    t.d1[i] = (v >> 4) | ((v & 0x0F) << 12);       // byte 0 low two, byte 1 high four
    t.d2[i] = ((v >> 2) << 8) | ((v & 0x03) << 22);  // byte 1 low four, byte 2 high two
    t.d3[i] = v << 16;                             // byte 2, low six bits
  }
  return t;
}

constexpr Tables kTables = makeTables();

inline std::uint32_t group(const unsigned char* in) {
  return kTables.d0[in[0]] | kTables.d1[in[1]] | kTables.d2[in[2]] | kTables.d3[in[3]];
}

// Decodes text whose length and padding have been checked. With Write false
// it only validates.
template <bool Write>
bool decode(std::string_view text, std::uint8_t* out) {
  if (text.empty()) return true;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::uint32_t seen = 0;
  std::size_t g = 0;
  // Every group but the last stores a whole word; its fourth byte lands on
  // the next group's first, which the next store overwrites.
  for (; g + 4 < groups; g += 4, in += 16) {
    const std::uint32_t x0 = group(in), x1 = group(in + 4), x2 = group(in + 8), x3 = group(in + 12);
    seen |= x0 | x1 | x2 | x3;
    if constexpr (Write) {
      std::memcpy(out, &x0, 4);
      std::memcpy(out + 3, &x1, 4);
      std::memcpy(out + 6, &x2, 4);
      std::memcpy(out + 9, &x3, 4);
      out += 12;
    }
  }
  for (; g + 1 < groups; ++g, in += 4) {
    const std::uint32_t x = group(in);
    seen |= x;
    if constexpr (Write) {
      std::memcpy(out, &x, 4);
      out += 3;
    }
  }
  // The last group may end in padding and writes exactly its bytes.
  std::uint32_t x;
  std::size_t count;
  if (in[3] != '=') {
    x = group(in);
    count = 3;
  } else if (in[2] != '=') {
    x = kTables.d0[in[0]] | kTables.d1[in[1]] | kTables.d2[in[2]];
    count = 2;
  } else {
    x = kTables.d0[in[0]] | kTables.d1[in[1]];
    count = 1;
  }
  seen |= x;
  if constexpr (Write) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * i));
  }
  return (seen & kInvalidBit) == 0;
}

}  // namespace

std::optional<std::size_t> base64DecodedLength(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t padding = 0;
  if (text[text.size() - 1] == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - padding;
}

bool base64DecodeInto(std::string_view text, std::uint8_t* out) {
  if (!base64DecodedLength(text)) return false;
  return decode<true>(text, out);
}

bool isValidBase64(std::string_view text) {
  if (!base64DecodedLength(text)) return false;
  return decode<false>(text, nullptr);
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  const auto length = base64DecodedLength(text);
  if (!length) return std::nullopt;
  std::vector<std::uint8_t> bytes(*length);
  if (!decode<true>(text, bytes.data())) return std::nullopt;
  return bytes;
}

}  // namespace platform
