// The continuous-listening loop over one decoder: audio goes to the decoder
// on a fixed grid of blocks, the engine's speech/silence decision splits it
// into utterances, and each utterance yields progressive and final
// transcriber results and speech-start/speech-end detector results. Runs on
// the analyzer's decoding thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Speech.h"
#include "platform/sphinx/Decoder.h"

namespace platform::sphinx {

// Audio positions and result times count samples at this rate.
inline constexpr std::int32_t kSampleRate = 16'000;

// The engine is given the run's audio in blocks of this many samples, counted
// from the run's first sample, whatever sizes the inputs have: it decides
// whether speech goes on at the same places, so the same audio gives the same
// utterances however the host cuts it. The engine's own continuous-listening
// program reads files in blocks of this size too.
inline constexpr std::size_t kBlockSamples = 2048;

// Open until the analysis is cancelled; nothing is delivered once it closed.
class DeliveryGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_.store(true);
  }
  bool isClosed() const { return closed_.load(); }

  // Runs `deliver` unless the gate is closed; a close() waits for it.
  template <class Deliver>
  void deliverIfOpen(Deliver&& deliver) {
    std::lock_guard lock(mutex_);
    if (!closed_.load()) deliver();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
};

class RecognitionSession {
 public:
  struct Sinks {
    runtime::StreamProducer<SpeechTranscriber::Result> transcriber;  // may be empty
    runtime::StreamProducer<SpeechDetector::Result> detector;        // empty: no detector results
  };

  // Opens the first utterance; throws platform::Error. The gate outlives the
  // session.
  RecognitionSession(std::unique_ptr<Decoder> decoder, std::shared_ptr<const AVAudioFormat> format, Sinks sinks,
                     DeliveryGate& gate);

  // Takes one input, placed at its start time (or right after the previous
  // input when it has none), and decodes every whole block it completes.
  // Returns early once the gate has closed. Throws platform::Error for an
  // input not in the prepared format or an engine failure.
  void feed(const AnalyzerInput& input);

  // The audio has ended: the last, partial block is decoded and an utterance
  // under way ends here with its final result. Throws platform::Error.
  void finishInput();

 private:
  void decodeBlock();
  void afterSamples();
  // Delivers the utterance's progressive text when it has changed.
  void showProgress();
  void closeUtterance();
  std::string withSeparator(std::string text) const;
  CMTimeRange rangeOf(std::int64_t start, std::int64_t end) const;
  void deliver(SpeechTranscriber::Result result);
  void detect(bool speechDetected, std::int64_t start, std::int64_t end);

  std::unique_ptr<Decoder> decoder_;
  std::shared_ptr<const AVAudioFormat> format_;
  Sinks sinks_;
  DeliveryGate& gate_;
  std::vector<std::int16_t> block_;   // samples taken but not yet decoded
  std::int64_t takenSamples_ = 0;     // samples taken from the inputs so far
  std::int64_t origin_ = 0;           // audio time of the first sample taken
  std::int64_t position_ = 0;         // audio time of the next sample to decode
  std::int64_t decodedSamples_ = 0;   // samples given to the decoder so far
  std::int64_t utteranceOpened_ = 0;  // where the decoder's current utterance began
  bool inSpeech_ = false;             // speech was detected in the current utterance
  std::int64_t speechStart_ = 0;      // audio time of the utterance's first decoded frame
  std::string shownText_;             // text of the last progressive result delivered
  bool spokenBefore_ = false;         // a final result was delivered earlier
};

}  // namespace platform::sphinx
