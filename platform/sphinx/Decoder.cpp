// The decoder over PocketSphinx 5prealpha as Debian ships it: engine handles
// owned by std::unique_ptr with their free functions, every return value
// checked, the engine's logging switched off before its first use.
#include "platform/sphinx/Decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/FatalFailure.h"
#include "platform/sphinx/SphinxError.h"

namespace platform::sphinx {

namespace {

struct ConfigFree {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderFree {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
struct SegmentFree {
  void operator()(ps_seg_t* segment) const { ps_seg_free(segment); }
};

// The engine logs to standard error unless told otherwise, and the program
// writes nothing there.
void silenceEngineLogging() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

// Silences, breaths and noises are the model's filler words: <s>, <sil>,
// [NOISE] and the like.
bool isFiller(const char* word) { return word == nullptr || word[0] == '<' || word[0] == '['; }

// The engine ends the process with exit() on some damaged model files. What
// it was doing then decides the error reported from the exit handler.
std::atomic<SphinxErrorCode> engineCallUnderWay{SphinxErrorCode{0}};

void reportEngineExit() {
  const auto code = engineCallUnderWay.load();
  if (code == SphinxErrorCode{0}) return;
  reportFatalFailure(sphinxError(code, "the engine ended the process"));
}

// Marks a call into the engine for the length of a scope.
class EngineCall {
 public:
  explicit EngineCall(SphinxErrorCode failure) {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(reportEngineExit); });
    engineCallUnderWay.store(failure);
  }
  ~EngineCall() { engineCallUnderWay.store(SphinxErrorCode{0}); }
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;
};

[[noreturn]] void failDecoding(const char* call) {
  throw sphinxError(SphinxErrorCode::decodingFailed, std::string("the engine failed in ") + call);
}

}  // namespace

struct Decoder::Engine {
  std::unique_ptr<cmd_ln_t, ConfigFree> config;
  std::unique_ptr<ps_decoder_t, DecoderFree> decoder;  // after config: released first
  std::int64_t samplesPerFrame = 0;
};

std::unique_ptr<Decoder> Decoder::load(const DecoderSettings& settings) {
  silenceEngineLogging();
  const std::string acousticModel = settings.model.acousticModel.string();
  const std::string languageModel = settings.model.languageModel.string();
  const std::string dictionary = settings.model.dictionary.string();
  auto engine = std::make_unique<Engine>();
  engine->config.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acousticModel.c_str(), "-lm",
                                   languageModel.c_str(), "-dict", dictionary.c_str(),
                                   static_cast<const char*>(nullptr)));
  if (!engine->config) {
    throw sphinxError(SphinxErrorCode::modelLoadFailed, "the engine refused the model's settings");
  }
  if (settings.speechThreshold) {
    cmd_ln_set_float_r(engine->config.get(), "-vad_threshold", *settings.speechThreshold);
  }
  {
    EngineCall loading(SphinxErrorCode::modelLoadFailed);
    engine->decoder.reset(ps_init(engine->config.get()));
  }
  if (!engine->decoder) {
    throw sphinxError(SphinxErrorCode::modelLoadFailed,
                      "the engine could not load the model in " + settings.model.acousticModel.parent_path().string());
  }
  const double sampleRate = cmd_ln_float_r(engine->config.get(), "-samprate");
  const long frameRate = cmd_ln_int_r(engine->config.get(), "-frate");
  if (!(sampleRate > 0.0) || frameRate <= 0) {
    throw sphinxError(SphinxErrorCode::modelLoadFailed, "the model gives no usable frame rate");
  }
  engine->samplesPerFrame = static_cast<std::int64_t>(sampleRate) / frameRate;
  return std::unique_ptr<Decoder>(new Decoder(std::move(engine)));
}

Decoder::Decoder(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

Decoder::~Decoder() = default;

std::int64_t Decoder::samplesPerFrame() const { return engine_->samplesPerFrame; }

void Decoder::startUtterance() {
  if (ps_start_utt(engine_->decoder.get()) < 0) failDecoding("ps_start_utt");
}

void Decoder::process(std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  EngineCall decoding(SphinxErrorCode::decodingFailed);
  if (ps_process_raw(engine_->decoder.get(), samples.data(), samples.size(), FALSE, FALSE) < 0) {
    failDecoding("ps_process_raw");
  }
}

void Decoder::endUtterance() {
  EngineCall decoding(SphinxErrorCode::decodingFailed);
  if (ps_end_utt(engine_->decoder.get()) < 0) failDecoding("ps_end_utt");
}

bool Decoder::inSpeech() const { return ps_get_in_speech(engine_->decoder.get()) != 0; }

std::int64_t Decoder::framesSearched() const { return ps_get_n_frames(engine_->decoder.get()); }

std::string Decoder::hypothesis() const {
  const char* text = ps_get_hyp(engine_->decoder.get(), nullptr);
  return text ? std::string(text) : std::string();
}

std::optional<FrameSpan> Decoder::wordFrames() const {
  std::optional<FrameSpan> span;
  std::unique_ptr<ps_seg_t, SegmentFree> segment(ps_seg_iter(engine_->decoder.get()));
  while (segment) {
    if (!isFiller(ps_seg_word(segment.get()))) {
      int first = 0;
      int last = 0;
      ps_seg_frames(segment.get(), &first, &last);
      if (!span) span = FrameSpan{first, last};
      span->last = last;
    }
    // ps_seg_next frees the iterator once it has run out.
    segment.reset(ps_seg_next(segment.release()));
  }
  return span;
}

}  // namespace platform::sphinx
