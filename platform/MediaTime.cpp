// Media times: seconds of a time, and the exact end of a range.
#include "platform/MediaTime.h"

#include <limits>
#include <numeric>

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
  if (a.timescale <= 0 || b.timescale <= 0) return kCMTimeInvalid;
  // Two positive 32-bit timescales have a least common multiple below 2^62.
  const std::int64_t common = std::lcm(std::int64_t{a.timescale}, std::int64_t{b.timescale});
  if (common > std::numeric_limits<std::int32_t>::max()) return kCMTimeInvalid;
  std::int64_t aValue = 0;
  std::int64_t bValue = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(a.value, common / a.timescale, &aValue) ||
      __builtin_mul_overflow(b.value, common / b.timescale, &bValue) ||
      __builtin_add_overflow(aValue, bValue, &sum)) {
    return kCMTimeInvalid;
  }
  return CMTime{sum, static_cast<std::int32_t>(common)};
}

}  // namespace platform
