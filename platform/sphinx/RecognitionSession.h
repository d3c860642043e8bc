// The continuous-listening loop over one decoder: audio goes to the decoder
// as it arrives, the engine's speech/silence decision splits it into
// utterances, and each utterance yields progressive and final transcriber
// results and speech-start/speech-end detector results. Runs on the
// analyzer's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Speech.h"
#include "platform/sphinx/Decoder.h"

namespace platform::sphinx {

// Audio positions and result times count samples at this rate.
inline constexpr std::int32_t kSampleRate = 16'000;

class RecognitionSession {
 public:
  struct Sinks {
    runtime::StreamProducer<SpeechTranscriber::Result> transcriber;  // may be empty
    runtime::StreamProducer<SpeechDetector::Result> detector;        // empty: no detector results
  };

  // Opens the first utterance; throws platform::Error.
  RecognitionSession(std::unique_ptr<Decoder> decoder, std::shared_ptr<const AVAudioFormat> format, Sinks sinks);

  // Decodes one input, placed at its start time (or right after the previous
  // input when it has none). Returns early once `stop` is set. Throws
  // platform::Error for an input not in the prepared format or an engine
  // failure.
  void feed(const AnalyzerInput& input, const std::atomic<bool>& stop);

  // The audio has ended: an utterance under way ends here with its final
  // result. Throws platform::Error.
  void finishInput();

 private:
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
  std::int64_t position_ = 0;         // audio time of the next sample to decode
  std::int64_t decodedSamples_ = 0;   // samples given to the decoder so far
  std::int64_t utteranceOpened_ = 0;  // where the decoder's current utterance began
  bool inSpeech_ = false;             // speech was detected in the current utterance
  std::int64_t speechStart_ = 0;      // audio time of the utterance's first decoded frame
  std::string shownText_;             // text of the last progressive result delivered
  bool spokenBefore_ = false;         // a final result was delivered earlier
};

}  // namespace platform::sphinx
