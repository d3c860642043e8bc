// Audio chunks: size rules, samples copied unchanged, start times, and a
// buffer the platform does not make.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Audio.h"
#include "platform/Error.h"
#include "x86_64/ProbeError.h"
#include "x86_64/audioChunk.h"
#include "tests/support/base64Encode.h"

namespace {

using sayro::ProbeError;

// Byte i is the low eight bits of i*131+7, so neighbouring bytes differ and a shifted or cut-short
// copy shows up as a mismatch. For example, i=1 gives 138 and i=2 gives 269, which wraps to 13.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// The 16 kHz, one-channel, 16-bit integer format that every test hands to makeAudioInput unless it
// needs another.
class AudioChunkTest : public testing::Test {
 protected:
  std::shared_ptr<const platform::AVAudioFormat> format_ =
      platform::AVAudioFormat::initWithCommonFormat(platform::AVAudioCommonFormat::pcmFormatInt16, 16000.0, 1, false);
};

// Runs the call and returns the ProbeError it throws, or nothing when it returns normally. Any
// other exception propagates, so a platform::Error fails the test instead of comparing equal.
std::optional<ProbeError> probeErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (ProbeError error) {
    return error;
  }
  return std::nullopt;
}

// One decoded chunk size in bytes, and whether makeAudioInput should accept it.
struct SizeCase {
  std::size_t bytes;
  bool accepted;
};

// Names each case by its byte count in failure messages.
void PrintTo(const SizeCase& testCase, std::ostream* out) { *out << testCase.bytes << " bytes"; }

class AudioChunkSizeTest : public AudioChunkTest, public testing::WithParamInterface<SizeCase> {};

// The size is the decoded length: the bytes are base64-encoded before the call. An accepted size
// of n bytes gives n/2 frames; 64000 bytes gives 32000 frames, two seconds at 16 kHz.
TEST_P(AudioChunkSizeTest, AcceptsOnlyWholeSamplesUpTo64000Bytes) {
  const auto [size, accepted] = GetParam();
  const std::string data = sayro::testing::base64Encode(pattern(size));
  if (!accepted) {
    // A refused size must throw ProbeError::invalidInput rather than return a chunk.
    EXPECT_EQ(probeErrorOf([&] { sayro::makeAudioInput(data, 0, format_); }), ProbeError::invalidInput);
    return;
  }
  const auto input = sayro::makeAudioInput(data, 0, format_);
  ASSERT_TRUE(input.buffer);
  // Capacity and length both equal size/2, so the buffer is sized exactly and filled completely.
  EXPECT_EQ(input.buffer->frameCapacity(), size / 2);
  EXPECT_EQ(input.buffer->frameLength(), size / 2);
  EXPECT_EQ(input.buffer->format(), format_);
}

// Zero bytes and odd sizes (half a sample) are refused. 64001 and 64002 are refused for being over
// the limit, even the even one.
INSTANTIATE_TEST_SUITE_P(Sizes, AudioChunkSizeTest,
                         testing::Values(SizeCase{0, false}, SizeCase{1, false}, SizeCase{2, true},
                                         SizeCase{3, false}, SizeCase{4, true}, SizeCase{63'998, true},
                                         SizeCase{64'000, true}, SizeCase{64'001, false}, SizeCase{64'002, false}),
                         [](const auto& testInfo) { return std::to_string(testInfo.param.bytes) + "Bytes"; });

TEST_F(AudioChunkTest, UndecodableTextIsInvalidInput) {
  // Each text fails strict decoding: three characters without padding, a blank, a trailing line
  // break, URL-safe characters, padding before the last group, and 84 characters outside the
  // alphabet.
  for (const std::string& data : std::vector<std::string>{"AAA", "AA A", "AAAA\n", "AA-_", "AQI=AQI=", std::string(84, '*')}) {
    EXPECT_EQ(probeErrorOf([&] { sayro::makeAudioInput(data, 0, format_); }), ProbeError::invalidInput) << data;
  }
}

TEST_F(AudioChunkTest, SamplesAreTheBytesUnchanged) {
  // Little-endian samples: 0x0201, -1, 0x7FFF, -32768.
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80};
  const auto input = sayro::makeAudioInput(sayro::testing::base64Encode(bytes), 0, format_);
  // The single channel's samples. Matching the little-endian reading of the input bytes shows they
  // were copied in order with no conversion.
  const std::int16_t* samples = input.buffer->int16ChannelData()[0];
  EXPECT_EQ(samples[0], 0x0201);
  EXPECT_EQ(samples[1], -1);
  EXPECT_EQ(samples[2], 0x7FFF);
  EXPECT_EQ(samples[3], -32768);
}

// The largest accepted chunk is compared byte for byte over all 64000 bytes.
TEST_F(AudioChunkTest, LargestChunkIsCopiedWhole) {
  const auto bytes = pattern(64'000);
  const auto input = sayro::makeAudioInput(sayro::testing::base64Encode(bytes), 0, format_);
  const auto* copied = reinterpret_cast<const std::uint8_t*>(input.buffer->int16ChannelData()[0]);
  EXPECT_EQ(std::vector<std::uint8_t>(copied, copied + bytes.size()), bytes);
}

TEST_F(AudioChunkTest, StartsAtTheSampleCount) {
  // A count of 2^40 checks that the start time keeps the full 64-bit sample count. The timescale
  // of 16000 makes 32000 samples two seconds.
  for (const std::int64_t sampleCount : {std::int64_t{0}, std::int64_t{32'000}, std::int64_t{1} << 40}) {
    // "AAA=" decodes to two bytes, a single sample.
    const auto input = sayro::makeAudioInput("AAA=", sampleCount, format_);
    ASSERT_TRUE(input.bufferStartTime);
    EXPECT_EQ(input.bufferStartTime->value, sampleCount);
    EXPECT_EQ(input.bufferStartTime->timescale, 16'000);
  }
}

// A platform::Error with its own domain and code 1, not a ProbeError, reports a buffer the
// platform refuses to make.
TEST_F(AudioChunkTest, BufferThePlatformDoesNotMakeIsAPlatformError) {
  // A float format: the platform makes no 16-bit buffer for it.
  const auto floatFormat =
      platform::AVAudioFormat::initWithCommonFormat(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000.0, 1, false);
  try {
    sayro::makeAudioInput("AAA=", 0, floatFormat);
    // Reached only when no exception was thrown.
    ADD_FAILURE() << "made a buffer";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.domain(), "x86_64.AudioChunk");
    EXPECT_EQ(error.code(), 1);
  }
  // Text that does not decode stays the host's error even then.
  EXPECT_EQ(probeErrorOf([&] { sayro::makeAudioInput("AA A", 0, floatFormat); }), ProbeError::invalidInput);
}

}  // namespace
