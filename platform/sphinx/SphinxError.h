// The errors the PocketSphinx backend reports: one domain, one code per cause.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace platform::sphinx {

inline constexpr const char* kErrorDomain = "sayro.sphinx";

enum class SphinxErrorCode : std::int64_t {
  unsupportedFormat = 1,  // preparation for audio other than 16 kHz mono 16-bit non-interleaved
  noTranscriber = 2,      // an analyzer without a transcriber module
  noModel = 3,            // no model is known for the transcriber's locale
  modelMissing = 4,       // the model's files are not all there
  modelLoadFailed = 5,    // the engine refused the model
  notPrepared = 6,        // start before a successful preparation
  alreadyStarted = 7,     // a second start
  decodingFailed = 8,     // the engine failed on audio
  unsupportedInput = 9,   // an input buffer that is absent or not in the prepared format
};

inline Error sphinxError(SphinxErrorCode code, const std::string& description) {
  return Error(kErrorDomain, static_cast<std::int64_t>(code), description);
}

}  // namespace platform::sphinx
