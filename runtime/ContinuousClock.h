// Sleeping on the continuous clock (CLOCK_BOOTTIME: time spent in system
// suspend counts), ended early by cancellation.
#pragma once

#include <chrono>
#include <memory>

namespace runtime {

// A cancellation request that any thread may set and that wakes a sleeper.
class CancellationFlag {
 public:
  CancellationFlag();
  ~CancellationFlag();
  CancellationFlag(const CancellationFlag&) = delete;
  CancellationFlag& operator=(const CancellationFlag&) = delete;

  void cancel();
  bool isCancelled() const;
  int wakeDescriptor() const { return eventFd_; }

 private:
  int eventFd_;
};

// Sleeps once for the whole duration. Throws std::system_error when ended
// early by cancellation or when the clock cannot be used.
void sleepContinuous(std::chrono::seconds duration, const CancellationFlag& cancellation);

}  // namespace runtime
