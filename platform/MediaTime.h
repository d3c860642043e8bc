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

CMTime CMTimeMake(std::int64_t value, std::int32_t timescale);

struct CMTimeRange {
  CMTime start;
  CMTime duration;
};

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration);

// start + duration, in the finer of the two timescales.
CMTime CMTimeRangeGetEnd(const CMTimeRange& range);

}  // namespace platform
