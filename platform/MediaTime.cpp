#include "platform/MediaTime.h"

#include <limits>

namespace platform {

double CMTime::seconds() const {
  if (timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value) / static_cast<double>(timescale);
}

CMTime CMTimeMake(std::int64_t value, std::int32_t timescale) { return CMTime{value, timescale}; }

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration) { return CMTimeRange{start, duration}; }

CMTime CMTimeRangeGetEnd(const CMTimeRange& range) {
  const CMTime& a = range.start;
  const CMTime& b = range.duration;
  if (a.timescale == b.timescale) return CMTime{a.value + b.value, a.timescale};
  // Rescale to the finer timescale; both are positive in every range we make.
  if (a.timescale > b.timescale) {
    return CMTime{a.value + b.value * a.timescale / b.timescale, a.timescale};
  }
  return CMTime{a.value * b.timescale / a.timescale + b.value, b.timescale};
}

}  // namespace platform
