// The utterance state machine: two flags (speech seen in this utterance, the
// engine in speech now) and two transitions (speech starts; speech ends, which
// ends the utterance).
#include "platform/sphinx/RecognitionSession.h"

#include <algorithm>
#include <limits>
#include <span>

#include "platform/sphinx/SphinxError.h"

namespace platform::sphinx {

namespace {

// The host joins the texts of final results without anything between them,
// and the models' languages write words apart: every utterance after the
// first begins with this.
constexpr const char* kUtteranceSeparator = " ";

std::optional<std::int64_t> samplesAt(const CMTime& time) {
  if (time.timescale <= 0) return std::nullopt;
  if (time.timescale == kSampleRate) return time.value;
  const long double samples = static_cast<long double>(time.value) * kSampleRate / time.timescale;
  constexpr auto kLimit = static_cast<long double>(std::numeric_limits<std::int64_t>::max() / 2);
  if (!(samples > -kLimit && samples < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(samples);
}

}  // namespace

RecognitionSession::RecognitionSession(std::unique_ptr<Decoder> decoder, std::shared_ptr<const AVAudioFormat> format,
                                       Sinks sinks, DeliveryGate& gate)
    : decoder_(std::move(decoder)), format_(std::move(format)), sinks_(std::move(sinks)), gate_(gate) {
  block_.reserve(kBlockSamples);
  decoder_->startUtterance();
}

void RecognitionSession::feed(const AnalyzerInput& input) {
  const auto& buffer = input.buffer;
  if (!buffer || !buffer->format() || !(*buffer->format() == *format_)) {
    throw sphinxError(SphinxErrorCode::unsupportedInput, "an input buffer is not in the prepared audio format");
  }
  if (input.bufferStartTime) {
    if (const auto start = samplesAt(*input.bufferStartTime)) origin_ = *start - takenSamples_;
  }
  std::span<const std::int16_t> samples(buffer->int16ChannelData()[0], buffer->frameLength());
  takenSamples_ += static_cast<std::int64_t>(samples.size());
  while (!samples.empty() && !gate_.isClosed()) {
    const auto count = std::min(kBlockSamples - block_.size(), samples.size());
    block_.insert(block_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count));
    samples = samples.subspan(count);
    if (block_.size() == kBlockSamples) {
      decodeBlock();
      // One hypothesis per block: the engine's partial search is costly.
      if (inSpeech_ && !gate_.isClosed()) showProgress();
    }
  }
}

void RecognitionSession::finishInput() {
  if (gate_.isClosed()) return;
  if (!block_.empty()) decodeBlock();
  if (inSpeech_) closeUtterance();
}

void RecognitionSession::decodeBlock() {
  decoder_->process(block_);
  decodedSamples_ += static_cast<std::int64_t>(block_.size());
  position_ = origin_ + decodedSamples_;
  block_.clear();
  afterSamples();
}

void RecognitionSession::afterSamples() {
  const bool speech = decoder_->inSpeech();
  if (speech && !inSpeech_) {
    inSpeech_ = true;
    // The engine hands over the frames it kept from just before the speech,
    // so the utterance begins that many frames back.
    const auto decoded = decoder_->framesSearched() * decoder_->samplesPerFrame();
    speechStart_ = std::clamp(position_ - decoded, std::min(utteranceOpened_, position_), position_);
    detect(true, speechStart_, position_);
  }
  if (inSpeech_ && !speech) {
    // A cancelled analysis runs no final search.
    if (gate_.isClosed()) return;
    closeUtterance();
    decoder_->startUtterance();
    utteranceOpened_ = position_;
  }
}

void RecognitionSession::showProgress() {
  auto text = withSeparator(decoder_->hypothesis());
  if (text != shownText_) {
    shownText_ = text;
    deliver({std::move(text), rangeOf(speechStart_, position_), false});
  }
}

void RecognitionSession::closeUtterance() {
  decoder_->endUtterance();
  const auto text = decoder_->hypothesis();
  auto start = speechStart_;
  auto end = position_;
  if (const auto words = decoder_->wordFrames()) {
    // Frames count from the decoder's first sample; the latest input's
    // start time ties the decoder's samples to audio time.
    const auto frame = decoder_->samplesPerFrame();
    const auto origin = position_ - decodedSamples_;
    start = std::clamp(origin + words->first * frame, speechStart_, std::max(speechStart_, position_));
    end = std::clamp(origin + (words->last + 1) * frame, start, std::max(start, position_));
  }
  if (!text.empty()) {
    deliver({withSeparator(text), rangeOf(start, end), true});
    spokenBefore_ = true;
  } else if (!shownText_.empty()) {
    // Nothing final to show: take back the progressive text on display.
    deliver({std::string(), rangeOf(speechStart_, position_), false});
  }
  detect(false, end, position_);
  shownText_.clear();
  inSpeech_ = false;
}

std::string RecognitionSession::withSeparator(std::string text) const {
  if (!spokenBefore_ || text.empty()) return text;
  return kUtteranceSeparator + text;
}

CMTimeRange RecognitionSession::rangeOf(std::int64_t start, std::int64_t end) const {
  return CMTimeRangeMake(CMTimeMake(start, kSampleRate), CMTimeMake(std::max(end, start) - start, kSampleRate));
}

void RecognitionSession::deliver(SpeechTranscriber::Result result) {
  if (!sinks_.transcriber) return;
  gate_.deliverIfOpen([&] { sinks_.transcriber.offer(std::move(result)); });
}

void RecognitionSession::detect(bool speechDetected, std::int64_t start, std::int64_t end) {
  if (!sinks_.detector) return;
  gate_.deliverIfOpen([&] { sinks_.detector.offer({rangeOf(start, end), speechDetected}); });
}

}  // namespace platform::sphinx
