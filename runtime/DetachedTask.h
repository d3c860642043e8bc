// Detached tasks: bodies that run on a thread of their own, off the main
// executor, and that the creator can only ask to stop.
#pragma once

#include <functional>
#include <memory>

#include "runtime/ContinuousClock.h"

namespace runtime {

class DetachedTask {
 public:
  DetachedTask() = default;

  // Starts the body at once on a new thread; the body is handed the task's
  // cancellation flag.
  static DetachedTask start(std::function<void(const CancellationFlag&)> body);

  // Sets the cancellation flag and returns at once.
  void cancel();

 private:
  std::shared_ptr<CancellationFlag> flag_;
};

}  // namespace runtime
