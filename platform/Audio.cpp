/*
 * Builds validated audio formats and 16-bit non-interleaved PCM buffers. The factories return null
 * instead of throwing on parameters they reject. A buffer shares its format and keeps every
 * channel's samples in one block, channel after channel, with one pointer per channel into that
 * block.
 */
#include "platform/Audio.h"

#include <algorithm>

namespace platform {

std::shared_ptr<const AVAudioFormat> AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat format,
                                                                         double sampleRate, std::uint32_t channels,
                                                                         bool interleaved) {
  // Writing the rate check as !(sampleRate > 0.0) rejects NaN as well as zero and negative rates.
  if (format == AVAudioCommonFormat::otherFormat || !(sampleRate > 0.0) || channels == 0) return nullptr;
  return std::shared_ptr<const AVAudioFormat>(new AVAudioFormat(format, sampleRate, channels, interleaved));
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::initWithPCMFormat(std::shared_ptr<const AVAudioFormat> format,
                                                                      std::uint32_t frameCapacity) {
  if (!format || format->commonFormat() != AVAudioCommonFormat::pcmFormatInt16 || format->isInterleaved()) {
    return nullptr;
  }
  return std::shared_ptr<AVAudioPCMBuffer>(new AVAudioPCMBuffer(std::move(format), frameCapacity));
}

AVAudioPCMBuffer::AVAudioPCMBuffer(std::shared_ptr<const AVAudioFormat> format, std::uint32_t frameCapacity)
    : format_(std::move(format)), frameCapacity_(frameCapacity) {
  const std::size_t channels = format_->channelCount();
  // Zeroed, so a buffer never exposes stale memory.
  samples_.resize(channels * static_cast<std::size_t>(frameCapacity));
  // Channel c starts c * frameCapacity samples in, so 2 channels of capacity 4 point at offsets 0
  // and 4 of an 8-sample block. Resizing samples_ later would leave these pointers dangling.
  for (std::size_t c = 0; c < channels; ++c) channelPointers_.push_back(samples_.data() + c * frameCapacity);
}

// Clamps to the capacity, so a capacity of 100 and a requested length of 150 give 100.
void AVAudioPCMBuffer::setFrameLength(std::uint32_t length) { frameLength_ = std::min(length, frameCapacity_); }

}  // namespace platform
