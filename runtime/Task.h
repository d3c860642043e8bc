// Tasks bound to the main executor: started by a creator that may cancel
// them and await their completion.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <exception>
#include <memory>

namespace runtime {

class Task {
 public:
  Task() = default;

  // Schedules the body on the main executor; it first runs once the creator
  // waits. Must be called on the main executor.
  static Task start(asio::awaitable<void> body);

  // A request: a cancelled task that waits on a stream with nothing in it
  // sees the end of that stream. Must be called on the main executor.
  void cancel();

  // Resumes on the main executor once the body has ended; rethrows its error.
  // May be awaited more than once.
  asio::awaitable<void> join();

  bool done() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace runtime
