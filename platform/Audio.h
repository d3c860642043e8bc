// PCM audio formats and buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

enum class AVAudioCommonFormat { otherFormat = 0, pcmFormatFloat32 = 1, pcmFormatFloat64 = 2, pcmFormatInt16 = 3, pcmFormatInt32 = 4 };

class AVAudioFormat {
 public:
  // Nothing when the parameters describe no format (no channels, a rate that
  // is not positive, an unknown common format).
  static std::shared_ptr<const AVAudioFormat> initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                                   std::uint32_t channels, bool interleaved);

  AVAudioCommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channels_; }
  bool isInterleaved() const { return interleaved_; }
  bool operator==(const AVAudioFormat&) const = default;

 private:
  AVAudioFormat(AVAudioCommonFormat format, double sampleRate, std::uint32_t channels, bool interleaved)
      : commonFormat_(format), sampleRate_(sampleRate), channels_(channels), interleaved_(interleaved) {}

  AVAudioCommonFormat commonFormat_;
  double sampleRate_;
  std::uint32_t channels_;
  bool interleaved_;
};

// Non-interleaved 16-bit buffers only: the one kind the program makes.
class AVAudioPCMBuffer {
 public:
  // Nothing when the format is missing or not 16-bit non-interleaved.
  static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(std::shared_ptr<const AVAudioFormat> format,
                                                             std::uint32_t frameCapacity);

  const std::shared_ptr<const AVAudioFormat>& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Lengths beyond the capacity are cut to it.
  void setFrameLength(std::uint32_t length);

  // One pointer per channel, each with room for frameCapacity() samples.
  std::int16_t* const* int16ChannelData() { return channelPointers_.data(); }
  const std::int16_t* const* int16ChannelData() const { return channelPointers_.data(); }

 private:
  AVAudioPCMBuffer(std::shared_ptr<const AVAudioFormat> format, std::uint32_t frameCapacity);

  std::shared_ptr<const AVAudioFormat> format_;
  std::uint32_t frameCapacity_;
  std::uint32_t frameLength_ = 0;
  std::vector<std::int16_t> samples_;
  std::vector<std::int16_t*> channelPointers_;
};

}  // namespace platform
