// Media times: the exact end of a range on a common timescale, and the
// invalid time for inputs without a timescale and for ends that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/MediaTime.h"

namespace {

using platform::CMTime;
using platform::CMTimeMake;
using platform::CMTimeRangeGetEnd;
using platform::CMTimeRangeMake;

// These bound the 64-bit value field; an end past either limit must come out as the invalid time.
constexpr std::int64_t kMaxValue = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinValue = std::numeric_limits<std::int64_t>::min();
// This is the largest 32-bit timescale; a common timescale above it cannot be held, so such ends
// are invalid.
constexpr std::int32_t kMaxTimescale = std::numeric_limits<std::int32_t>::max();

struct EndCase {
  const char* name;
  CMTime start;
  CMTime duration;
  // An empty optional means the end must be the invalid time.
  std::optional<CMTime> end;  // nothing: the invalid time
};

void PrintTo(const EndCase& testCase, std::ostream* out) { *out << testCase.name; }

class RangeEndTest : public ::testing::TestWithParam<EndCase> {};

// The end must match the expected value and timescale exactly, not just the same seconds, so 10/12
// would not pass for 5/6.
TEST_P(RangeEndTest, IsExactOrInvalid) {
  const auto& c = GetParam();
  const CMTime end = CMTimeRangeGetEnd(CMTimeRangeMake(c.start, c.duration));
  if (c.end) {
    EXPECT_EQ(end.value, c.end->value);
    EXPECT_EQ(end.timescale, c.end->timescale);
  } else {
    // The invalid time is recognised by a non-positive timescale and NaN seconds, without relying
    // on its exact fields.
    EXPECT_LE(end.timescale, 0) << end.value << "/" << end.timescale;
    EXPECT_TRUE(std::isnan(end.seconds()));
  }
}

// Worked example for two_sample_rates: the LCM of 44 100 and 48 000 is 7 056 000, so 44100/44100
// becomes 7 056 000 and 24000/48000 becomes 3 528 000, summing to 10 584 000. For
// rescaled_sum_overflows, kMaxValue / 2 = 2^62 − 1 becomes 2^63 − 2 on timescale 2, and adding 2
// passes kMaxValue. 65536 × 65537 = 4 295 032 832 exceeds 32 bits even when both values are zero.
// negative_duration_back_to_zero keeps timescale 6 rather than reducing 0/6.
INSTANTIATE_TEST_SUITE_P(
    Ends, RangeEndTest,
    ::testing::Values(
        // One timescale.
        EndCase{"same_timescale", CMTimeMake(16000, 16000), CMTimeMake(8000, 16000), CMTimeMake(24000, 16000)},
        EndCase{"zero_duration", CMTimeMake(7, 3), CMTimeMake(0, 3), CMTimeMake(7, 3)},
        EndCase{"same_timescale_up_to_the_largest_value", CMTimeMake(kMaxValue - 1, 1000), CMTimeMake(1, 1000),
                CMTimeMake(kMaxValue, 1000)},
        EndCase{"same_timescale_down_to_the_smallest_value", CMTimeMake(kMinValue + 1, 1000), CMTimeMake(-1, 1000),
                CMTimeMake(kMinValue, 1000)},
        // Mixed timescales meet on their least common multiple.
        EndCase{"third_plus_half", CMTimeMake(1, 3), CMTimeMake(1, 2), CMTimeMake(5, 6)},
        EndCase{"half_plus_third", CMTimeMake(1, 2), CMTimeMake(1, 3), CMTimeMake(5, 6)},
        EndCase{"samples_plus_milliseconds", CMTimeMake(1, 16000), CMTimeMake(1, 1000), CMTimeMake(17, 16000)},
        EndCase{"milliseconds_plus_samples", CMTimeMake(1500, 1000), CMTimeMake(8001, 16000),
                CMTimeMake(32001, 16000)},
        EndCase{"two_sample_rates", CMTimeMake(44100, 44100), CMTimeMake(24000, 48000), CMTimeMake(10584000, 7056000)},
        EndCase{"largest_timescale_plus_seconds", CMTimeMake(1, kMaxTimescale), CMTimeMake(1, 1),
                CMTimeMake(std::int64_t{kMaxTimescale} + 1, kMaxTimescale)},
        EndCase{"rescale_up_to_the_largest_value", CMTimeMake(kMaxValue / 2, 1), CMTimeMake(1, 2),
                CMTimeMake(kMaxValue, 2)},
        // Negative values.
        EndCase{"negative_start", CMTimeMake(-1, 3), CMTimeMake(1, 2), CMTimeMake(1, 6)},
        EndCase{"both_negative", CMTimeMake(-5, 1000), CMTimeMake(-3, 16000), CMTimeMake(-83, 16000)},
        EndCase{"negative_duration_back_to_zero", CMTimeMake(2, 3), CMTimeMake(-4, 6), CMTimeMake(0, 6)},
        // The sum does not fit 64 bits.
        EndCase{"sum_overflows", CMTimeMake(kMaxValue, 1), CMTimeMake(1, 1), std::nullopt},
        EndCase{"sum_underflows", CMTimeMake(kMinValue, 16000), CMTimeMake(-1, 16000), std::nullopt},
        EndCase{"rescaled_sum_overflows", CMTimeMake(kMaxValue / 2, 1), CMTimeMake(2, 2), std::nullopt},
        // The rescale does not fit.
        EndCase{"rescaled_start_overflows", CMTimeMake(kMaxValue, 1000), CMTimeMake(0, 16000), std::nullopt},
        EndCase{"rescaled_duration_underflows", CMTimeMake(0, 2), CMTimeMake(kMinValue, 3), std::nullopt},
        EndCase{"common_timescale_beyond_32_bits", CMTimeMake(1, kMaxTimescale), CMTimeMake(1, kMaxTimescale - 1),
                std::nullopt},
        EndCase{"common_timescale_beyond_32_bits_at_zero", CMTimeMake(0, 65536), CMTimeMake(0, 65537), std::nullopt},
        // Inputs without a timescale.
        EndCase{"start_without_timescale", CMTimeMake(1, 0), CMTimeMake(1, 1000), std::nullopt},
        EndCase{"duration_with_negative_timescale", CMTimeMake(1, 1000), CMTimeMake(1, -1000), std::nullopt},
        EndCase{"both_with_negative_timescale", CMTimeMake(1, -2), CMTimeMake(1, -2), std::nullopt},
        EndCase{"invalid_time_as_start", platform::kCMTimeInvalid, CMTimeMake(1, 1), std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
