// Strict base64 decoding: padding, the standard alphabet only, nothing skipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Base64.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A valid text, the bytes it must decode to, and a name that becomes the test's name.
struct ValidCase {
  const char* name;
  std::string text;
  Bytes bytes;
};

void PrintTo(const ValidCase& testCase, std::ostream* out) { *out << testCase.name; }

class Base64ValidTest : public testing::TestWithParam<ValidCase> {};

// The decoded length, the validity check and the decoder must all agree on the same text.
TEST_P(Base64ValidTest, DecodesToTheBytes) {
  const auto& c = GetParam();
  ASSERT_EQ(platform::base64DecodedLength(c.text), c.bytes.size());
  EXPECT_TRUE(platform::isValidBase64(c.text));
  EXPECT_EQ(platform::base64Decode(c.text), c.bytes);
}

// The cases cover no padding, one pad and two pads, the empty text, and every alphabet character.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64ValidTest,
    testing::Values(ValidCase{"empty", "", {}}, ValidCase{"noPadding", "TWFu", {'M', 'a', 'n'}},
                    ValidCase{"onePad", "TWE=", {'M', 'a'}}, ValidCase{"twoPads", "TQ==", {'M'}},
                    ValidCase{"bytesZeroTo47", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v",
                              [] {
                                // Bytes 0 to 47: 48 bytes make sixteen groups of three, so the 64
                                // characters need no padding.
                                Bytes b;
                                for (std::uint8_t i = 0; i < 48; ++i) b.push_back(i);
                                return b;
                              }()},
                    ValidCase{"wholeAlphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                              {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F,
                               0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9B, 0x71, 0xD7, 0x9F,
                               0x82, 0x18, 0xA3, 0x92, 0x59, 0xA7, 0xA2, 0x9A, 0xAB, 0xB2, 0xDB, 0xAF,
                               0xC3, 0x1C, 0xB3, 0xD3, 0x5D, 0xB7, 0xE3, 0x9E, 0xBB, 0xF3, 0xDF, 0xBF}},
                    ValidCase{"plusAndSlash", "+/+/", {0xFB, 0xFF, 0xBF}},
                    ValidCase{"highBytes", "/w==", {0xFF}},
                    // Bits left over in the last group are not checked.
                    ValidCase{"leftoverBitsIgnored", "QR==", {'A'}},
                    ValidCase{"digits", "MDEyMzQ1Njc4OQ==", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A text that both the validity check and the decoder must refuse.
struct InvalidCase {
  const char* name;
  std::string text;
};

void PrintTo(const InvalidCase& testCase, std::ostream* out) { *out << testCase.name; }

class Base64InvalidTest : public testing::TestWithParam<InvalidCase> {};

// Refusal is checked twice: isValidBase64 returns false and base64Decode returns nullopt rather
// than partial bytes.
TEST_P(Base64InvalidTest, IsRefused) {
  const auto& text = GetParam().text;
  EXPECT_FALSE(platform::isValidBase64(text));
  EXPECT_EQ(platform::base64Decode(text), std::nullopt);
}

// Refused texts include whitespace of any kind, padding anywhere but the end of the last group,
// the URL-safe alphabet, non-ASCII bytes and an embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64InvalidTest,
    testing::Values(InvalidCase{"missingPadding", "TWE"}, InvalidCase{"missingBothPads", "TQ"},
                    InvalidCase{"oneCharacter", "T"}, InvalidCase{"blankInside", "TWFu TWFu"},
                    InvalidCase{"blankReplacingACharacter", "TW u"}, InvalidCase{"lineBreakInside", "TWFu\nTWFu"},
                    InvalidCase{"trailingLineBreak", "TWE=\n"}, InvalidCase{"carriageReturnAndLineFeed", "TW\r\n"},
                    InvalidCase{"equalsInTheMiddle", "TW=uTWFu"}, InvalidCase{"equalsBeforeLastGroup", "TQ==TWFu"},
                    InvalidCase{"threePads", "T==="}, InvalidCase{"onlyPadding", "===="},
                    InvalidCase{"padThenCharacter", "TW=u"}, InvalidCase{"urlSafeMinus", "-_8A"},
                    InvalidCase{"urlSafeUnderscore", "TWF_"}, InvalidCase{"nonAscii", "TWF\xC3"},
                    InvalidCase{"nulByte", std::string("TW\0u", 4)},
                    // Long enough for the four-group loop, with the fault in its middle.
                    InvalidCase{"faultInLongText", std::string(40, 'A') + "*" + std::string(23, 'A')}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The length comes from the character count and padding alone: four characters make three bytes,
// less one per '='. A count that is not a multiple of four gives nullopt, as "AAAAA" shows.
TEST(Base64Test, DecodedLengthFollowsLengthAndPadding) {
  EXPECT_EQ(platform::base64DecodedLength("AAAA"), 3u);
  EXPECT_EQ(platform::base64DecodedLength("AAA="), 2u);
  EXPECT_EQ(platform::base64DecodedLength("AA=="), 1u);
  EXPECT_EQ(platform::base64DecodedLength("AAAAA"), std::nullopt);
}

// The bulk loop writes whole words; the bytes past the decoded length must
// stay untouched.
TEST(Base64Test, WritesNothingPastTheDecodedBytes) {
  // Sizes 1 to 40 cover every remainder modulo three and texts long enough for the bulk loop.
  for (std::size_t size = 1; size <= 40; ++size) {
    Bytes original(size);
    for (std::size_t i = 0; i < size; ++i) original[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // Encoded here by hand so the test does not lean on the decoder.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // v packs three bytes into 24 bits, and each six-bit slice picks a character; a missing byte
    // becomes '='. For size 1, byte 11 gives v=11<<16, slices 2 and 48, and so the text "Cw==".
    for (std::size_t i = 0; i < size; i += 3) {
      const std::uint32_t b0 = original[i];
      const std::uint32_t b1 = i + 1 < size ? original[i + 1] : 0;
      const std::uint32_t b2 = i + 2 < size ? original[i + 2] : 0;
      const std::uint32_t v = b0 << 16 | b1 << 8 | b2;
      text += alphabet[v >> 18 & 63];
      text += alphabet[v >> 12 & 63];
      text += i + 1 < size ? alphabet[v >> 6 & 63] : '=';
      text += i + 2 < size ? alphabet[v & 63] : '=';
    }
    // Eight extra bytes set to 0xAA act as a canary: base64DecodeInto writes through a raw pointer
    // with no size.
    Bytes out(size + 8, 0xAA);
    ASSERT_TRUE(platform::base64DecodeInto(text, out.data())) << text;
    // The first size bytes must match the original exactly.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), original) << "size " << size;
    // The canary bytes past the decoded length must still read 0xAA.
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(size), out.end()), Bytes(8, 0xAA))
        << "size " << size;
  }
}

}  // namespace
