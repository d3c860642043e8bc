// A single-consumer stream with a fixed capacity that keeps the oldest
// elements. Producers may live on any thread; the consumer either awaits on
// the main executor or blocks on a thread of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/MainExecutor.h"

namespace runtime {

enum class OfferResult { enqueued, dropped, terminated };

inline constexpr std::size_t kDefaultStreamCapacity = 16;
inline constexpr std::size_t kUnboundedStream = static_cast<std::size_t>(-1);

namespace detail {

template <class T>
struct StreamState {
  explicit StreamState(std::size_t limit) : capacity(limit), wake(mainContext()) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> elements;
  std::size_t capacity;
  bool finished = false;        // no more offers are taken
  bool consumerGone = false;    // the consumer stopped listening
  std::exception_ptr error;     // delivered after the elements, if set
  bool awaitingConsumer = false;
  // Touched only on the main executor: the awaiting consumer sleeps on it.
  asio::steady_timer wake;

  // Called with the mutex held, after a change the consumer must see.
  void notify(std::shared_ptr<StreamState> self) {
    changed.notify_all();
    if (awaitingConsumer) {
      awaitingConsumer = false;
      asio::post(mainContext(), [self = std::move(self)] { self->wake.cancel(); });
    }
  }
};

}  // namespace detail

template <class T>
class StreamProducer {
 public:
  StreamProducer() = default;
  explicit StreamProducer(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}

  // Never blocks. Reports whether the element is now waiting for the consumer.
  OfferResult offer(T element) {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->consumerGone) return OfferResult::terminated;
    if (state_->elements.size() >= state_->capacity) return OfferResult::dropped;
    state_->elements.push_back(std::move(element));
    state_->notify(state_);
    return OfferResult::enqueued;
  }

  // Ends the stream after the waiting elements, normally or with an error.
  // Only the first finish counts.
  void finish(std::exception_ptr error = nullptr) {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    state_->error = std::move(error);
    state_->notify(state_);
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
class StreamConsumer {
 public:
  StreamConsumer() = default;
  explicit StreamConsumer(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}

  // On the main executor: the next element, or nothing once the stream has
  // ended; rethrows the stream's error after the last element. A cancelled
  // task that would otherwise wait sees the end. Resumes on the main executor.
  asio::awaitable<std::optional<T>> next() {
    for (;;) {
      {
        std::unique_lock lock(state_->mutex);
        if (auto element = takeLocked()) co_return element;
        if (state_->finished || state_->consumerGone) co_return endLocked();
        auto cancelState = co_await asio::this_coro::cancellation_state;
        if (cancelState.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        state_->awaitingConsumer = true;
      }
      asio::error_code ignored;
      co_await state_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      std::lock_guard lock(state_->mutex);
      state_->awaitingConsumer = false;
    }
  }

  // Off the main executor: blocks until an element, the end or the error.
  std::optional<T> take() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] {
      return !state_->elements.empty() || state_->finished || state_->consumerGone;
    });
    if (auto element = takeLocked()) return element;
    return endLocked();
  }

  // The consumer stops listening: waiting elements are dropped, later offers
  // report terminated, and a blocked take() returns the end.
  void cancel() {
    std::lock_guard lock(state_->mutex);
    state_->consumerGone = true;
    state_->elements.clear();
    state_->notify(state_);
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::optional<T> takeLocked() {
    if (state_->elements.empty()) return std::nullopt;
    std::optional<T> element(std::move(state_->elements.front()));
    state_->elements.pop_front();
    return element;
  }

  std::optional<T> endLocked() {
    if (state_->error && !state_->consumerGone) {
      auto error = std::exchange(state_->error, nullptr);
      std::rethrow_exception(error);
    }
    return std::nullopt;
  }

  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
struct Stream {
  StreamProducer<T> producer;
  StreamConsumer<T> consumer;
};

// Capacity kDefaultStreamCapacity unless told otherwise; kUnboundedStream
// never drops.
template <class T>
Stream<T> makeStream(std::size_t capacity = kDefaultStreamCapacity) {
  auto state = std::make_shared<detail::StreamState<T>>(capacity);
  return Stream<T>{StreamProducer<T>(state), StreamConsumer<T>(state)};
}

}  // namespace runtime
