// One "audio" command's chunk turned into analyzer input: base64 samples
// checked, copied into a PCM buffer and placed in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Audio.h"
#include "platform/Speech.h"

namespace sayro {

inline constexpr std::string_view kAudioChunkDomain = "x86_64.AudioChunk";
inline constexpr std::size_t kMaxChunkBytes = 64'000;
inline constexpr std::int32_t kSamplesPerSecond = 16'000;

// `data` is the command's base64 text, `sampleCount` the samples accepted
// before this chunk, `format` the run's 16-bit mono input format. Throws
// ProbeError::invalidInput for text that does not decode or decodes to 0,
// more than 64,000 or an odd number of bytes; platform::Error with
// kAudioChunkDomain, code 1, when no buffer can be made for the chunk.
platform::AnalyzerInput makeAudioInput(std::string_view data, std::int64_t sampleCount,
                                       const std::shared_ptr<const platform::AVAudioFormat>& format);

}  // namespace sayro
