#include "x86_64/Results.h"

#include <cmath>

#include "platform/Error.h"

namespace sayro {

namespace {
constexpr std::string_view kTimeDomain = "x86_64.Results";
constexpr std::int64_t kTimeNotRepresentable = 1;
// Braced lists stay out of coroutine bodies: GCC 12 miscompiles them there.
Fields updateFields(std::size_t startIndex, bool replacesPending, const SegmentRecord& record) {
  return Fields{{"deleteCount", replacesPending ? 1 : 0},
                {"segments", std::vector<Fields>{record.fields()}},
                {"startIndex", startIndex}};
}

}  // namespace

Fields SegmentRecord::fields() const {
  return Fields{{"endMs", endMs}, {"final", final}, {"id", id}, {"startMs", startMs}, {"text", text}};
}

std::int64_t milliseconds(const platform::CMTime& time) {
  const double product = time.seconds() * 1000.0;
  // 2^63 is exact as a double; anything from it up does not fit.
  if (!std::isfinite(product) || product < -9223372036854775808.0 || product >= 9223372036854775808.0) {
    throw platform::Error(std::string(kTimeDomain), kTimeNotRepresentable,
                          "a result time does not fit whole milliseconds");
  }
  return static_cast<std::int64_t>(product);  // truncates toward zero
}

asio::awaitable<void> updateTask(std::shared_ptr<platform::SpeechTranscriber> transcriber,
                                 std::shared_ptr<Results> results) {
  while (auto result = co_await transcriber->results().next()) {
    // From here to the append nothing waits, so the count cannot change under us.
    const std::size_t count = results->confirmed.size();
    const std::int64_t startMs = milliseconds(result->range.start);
    const std::int64_t endMs = milliseconds(platform::CMTimeRangeGetEnd(result->range));
    SegmentRecord record;
    record.id = "native-" + std::to_string(count);
    record.text = std::move(result->text);
    record.final = result->isFinal;
    record.startMs = startMs;
    record.endMs = endMs;
    output("update", updateFields(count, results->pending, record));
    results->pending = !record.final;
    if (record.final) results->confirmed.push_back(std::move(record));
  }
}

asio::awaitable<void> detectorDrainTask(std::shared_ptr<platform::SpeechDetector> detector) {
  for (;;) {
    auto discarded = co_await detector->results().next();
    if (!discarded) co_return;
  }
}

}  // namespace sayro
