// Media times: a value counted in 1/timescale seconds, and ranges of them.
#pragma once

#include <cstdint>

namespace platform {

struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  // The time in seconds; NaN when the timescale is not positive.
  double seconds() const;
};

// A time that stands for no time: its timescale is not positive.
inline constexpr CMTime kCMTimeInvalid{0, 0};

CMTime CMTimeMake(std::int64_t value, std::int32_t timescale);

struct CMTimeRange {
  CMTime start;
  CMTime duration;
};

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration);

// start + duration, exactly, on the least common multiple of the two
// timescales (1/3 s + 1/2 s is 5/6 s). kCMTimeInvalid when either timescale is
// not positive or the sum does not fit: a common timescale beyond 32 bits or
// a value beyond 64 bits.
CMTime CMTimeRangeGetEnd(const CMTimeRange& range);

}  // namespace platform
