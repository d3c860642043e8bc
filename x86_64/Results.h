// The recognition run's transcript state and the two tasks that consume the
// modules' results.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/MediaTime.h"
#include "platform/Speech.h"
#include "x86_64/output.h"

namespace sayro {

struct SegmentRecord {
  std::string id;
  std::string text;
  bool final = false;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;

  Fields fields() const;
  bool operator==(const SegmentRecord&) const = default;
};

struct Results {
  std::vector<SegmentRecord> confirmed;
  bool pending = false;
};

// Seconds × 1000.0 truncated toward zero; throws platform::Error when the
// product is not finite or does not fit 64 bits.
std::int64_t milliseconds(const platform::CMTime& time);

// Writes one "update" per transcriber result and keeps the results' state.
asio::awaitable<void> updateTask(std::shared_ptr<platform::SpeechTranscriber> transcriber,
                                 std::shared_ptr<Results> results);

// Takes every detector result and discards it.
asio::awaitable<void> detectorDrainTask(std::shared_ptr<platform::SpeechDetector> detector);

}  // namespace sayro
