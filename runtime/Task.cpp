/*
 * Runs each body as a coroutine spawned on the main executor. A shared State links the spawn,
 * cancel() and any joiners. On completion, done and error are recorded and the finished timer is
 * cancelled to wake the joiners, since that timer never expires on its own.
 */
#include "runtime/Task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/MainExecutor.h"

namespace runtime {

struct Task::State {
  State() : finished(mainContext()) { finished.expires_at(asio::steady_timer::time_point::max()); }

  asio::cancellation_signal cancellation;
  asio::steady_timer finished;
  bool done = false;
  std::exception_ptr error;
};

namespace {

asio::awaitable<void> deferred(asio::awaitable<void> body) {
  // Cancellation is a request the body observes, never an exception thrown
  // into it.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The post means the body starts on a later turn of the main executor, never inside start().
  co_await asio::post(mainContext(), asio::use_awaitable);
  co_await std::move(body);
}

}  // namespace

Task Task::start(asio::awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<State>();
  asio::co_spawn(mainContext(), deferred(std::move(body)),
                 asio::bind_cancellation_slot(task.state_->cancellation.slot(),
                                              [state = task.state_](std::exception_ptr error) {
                                                state->done = true;
                                                state->error = error;
                                                state->finished.cancel();
                                              }));
  return task;
}

void Task::cancel() {
  if (state_ && !state_->done) state_->cancellation.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Task::join() {
  auto state = state_;
  // Completion cancels the timer instead of letting it expire, so each wait ends with an aborted
  // error, which is ignored. done is then checked again, and a join that begins after completion
  // skips the wait.
  while (!state->done) {
    asio::error_code ignored;
    co_await state->finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (state->error) std::rethrow_exception(state->error);
}

bool Task::done() const { return state_ && state_->done; }

}  // namespace runtime
