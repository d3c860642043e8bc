// Audio chunks: decoded once, straight into the PCM buffer's sample memory.
#include "x86_64/audioChunk.h"

#include "platform/Base64.h"
#include "platform/Error.h"
#include "platform/MediaTime.h"
#include "x86_64/ProbeError.h"

namespace sayro {

platform::AnalyzerInput makeAudioInput(std::string_view data, std::int64_t sampleCount,
                                       const std::shared_ptr<const platform::AVAudioFormat>& format) {
  // Length and padding give the decoded size before any character is read;
  // the characters themselves are checked while decoding.
  const auto length = platform::base64DecodedLength(data);
  if (!length) throw ProbeError::invalidInput;
  const std::size_t n = *length;
  if (n == 0 || n > kMaxChunkBytes || n % 2 != 0) throw ProbeError::invalidInput;

  const auto frames = static_cast<std::uint32_t>(n / 2);
  auto buffer = platform::AVAudioPCMBuffer::initWithPCMFormat(format, frames);
  std::int16_t* samples = buffer && buffer->int16ChannelData() ? buffer->int16ChannelData()[0] : nullptr;
  if (samples == nullptr) {
    // Undecodable text is still the host's fault, whatever the buffer.
    if (!platform::isValidBase64(data)) throw ProbeError::invalidInput;
    throw platform::Error(std::string(kAudioChunkDomain), 1, "No PCM buffer could be made for the audio chunk.");
  }
  // The samples are little-endian on the wire and in memory: the bytes go in
  // unchanged.
  if (!platform::base64DecodeInto(data, reinterpret_cast<std::uint8_t*>(samples))) throw ProbeError::invalidInput;
  buffer->setFrameLength(frames);
  return platform::AnalyzerInput(std::move(buffer), platform::CMTimeMake(sampleCount, kSamplesPerSecond));
}

}  // namespace sayro
