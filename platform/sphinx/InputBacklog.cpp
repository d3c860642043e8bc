/*
 * A bounded queue under one mutex, where a single condition variable wakes every waiter on each
 * change: push() waits for room, next() waits for an input or the end, and awaitFinalization()
 * waits for finalize(); stop() wakes them all, and each then gives up.
 */
#include "platform/sphinx/InputBacklog.h"

#include <algorithm>

namespace platform::sphinx {

InputBacklog::InputBacklog(std::int64_t capacitySamples) : capacity_(capacitySamples) {}

std::int64_t InputBacklog::samplesOf(const AnalyzerInput& input) {
  return input.buffer ? static_cast<std::int64_t>(input.buffer->frameLength()) : 0;
}

bool InputBacklog::push(AnalyzerInput input) {
  const auto samples = samplesOf(input);
  std::unique_lock lock(mutex_);
  // An empty backlog takes any input, even one larger than the capacity: with a capacity of 32000,
  // a 48000-sample buffer still goes in when nothing is held.
  changed_.wait(lock, [&] { return stopped_ || inputs_.empty() || heldSamples_ + samples <= capacity_; });
  if (stopped_) return false;
  inputs_.push_back(std::move(input));
  heldSamples_ += samples;
  largestHeld_ = std::max(largestHeld_, heldSamples_);
  changed_.notify_all();
  return true;
}

void InputBacklog::endInput(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  // Only the first call counts; an error passed later is dropped.
  if (ended_) return;
  ended_ = true;
  error_ = std::move(error);
  changed_.notify_all();
}

InputBacklog::Next InputBacklog::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || !inputs_.empty() || ended_; });
  Next next;
  if (stopped_) return next;
  if (!inputs_.empty()) {
    next.kind = Next::Kind::input;
    next.input = std::move(inputs_.front());
    inputs_.pop_front();
    // Freeing room here is what lets a push() waiting for space go on.
    heldSamples_ -= samplesOf(*next.input);
    changed_.notify_all();
    return next;
  }
  next.kind = Next::Kind::endOfInput;
  // Copied rather than moved, so every later call still reports the same end and error.
  next.error = error_;
  return next;
}

bool InputBacklog::awaitFinalization() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || finalizing_; });
  return !stopped_;
}

void InputBacklog::finalize() {
  std::lock_guard lock(mutex_);
  finalizing_ = true;
  changed_.notify_all();
}

void InputBacklog::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  inputs_.clear();
  heldSamples_ = 0;
  changed_.notify_all();
}

std::int64_t InputBacklog::largestHeldSamples() const {
  std::lock_guard lock(mutex_);
  return largestHeld_;
}

}  // namespace platform::sphinx
