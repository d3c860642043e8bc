// The analyzer's own queue between the input sequence and the decoder. It is
// bounded by the audio it holds, not by a count of inputs, so inputs keep
// being taken while the engine is busy with a final search; audio that
// arrives further ahead of the decoder waits for room.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "platform/Speech.h"

namespace platform::sphinx {

class InputBacklog {
 public:
  explicit InputBacklog(std::int64_t capacitySamples);

  // Taking side. Waits while the backlog is full (an input is always taken
  // into an empty one); false once the analysis has stopped.
  bool push(AnalyzerInput input);
  // No more inputs come; with the input sequence's error if it failed.
  void endInput(std::exception_ptr error = nullptr);

  struct Next {
    enum class Kind { input, endOfInput, stopped };
    Kind kind = Kind::stopped;
    std::optional<AnalyzerInput> input;  // for Kind::input
    std::exception_ptr error;            // for Kind::endOfInput
  };
  // Decoding side: the oldest input, else the end of input once every input
  // was taken, waiting for either; stopped wins over both.
  Next next();
  // After the end of input: waits for finalize() (true) or stop() (false).
  bool awaitFinalization();

  void finalize();
  void stop();

  // The most audio held at once, in samples.
  std::int64_t largestHeldSamples() const;

 private:
  static std::int64_t samplesOf(const AnalyzerInput& input);

  const std::int64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<AnalyzerInput> inputs_;
  std::int64_t heldSamples_ = 0;
  std::int64_t largestHeld_ = 0;
  bool ended_ = false;
  std::exception_ptr error_;
  bool finalizing_ = false;
  bool stopped_ = false;
};

}  // namespace platform::sphinx
