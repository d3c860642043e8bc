// One PocketSphinx decoder over a loaded model. Decoder.cpp is the one file
// that speaks the engine's C interface. A decoder is used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/sphinx/ModelCatalogue.h"

namespace platform::sphinx {

struct DecoderSettings {
  ModelFiles model;
  // Speech/silence decision threshold; the engine's default when absent.
  std::optional<double> speechThreshold;
};

// Frames of the current utterance, first and last inclusive.
struct FrameSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

class Decoder {
 public:
  // Reads the whole model, which takes a while. Throws platform::Error
  // (modelLoadFailed) when the engine refuses it. The engine never logs.
  static std::unique_ptr<Decoder> load(const DecoderSettings& settings);

  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Audio samples per feature frame (160 at 16 kHz and 100 frames a second).
  std::int64_t samplesPerFrame() const;

  // Each of these throws platform::Error (decodingFailed) when the engine
  // reports a failure.
  void startUtterance();
  void process(std::span<const std::int16_t> samples);
  void endUtterance();

  // Whether the engine's voice-activity detection is in speech.
  bool inSpeech() const;
  // Frames of the current utterance searched so far.
  std::int64_t framesSearched() const;
  // The best text so far (or the final one after endUtterance()); empty when
  // there is none.
  std::string hypothesis() const;
  // The frames the words of that text cover, silences and noises left out.
  std::optional<FrameSpan> wordFrames() const;

 private:
  struct Engine;
  explicit Decoder(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace platform::sphinx
