// A single-consumer stream with a fixed capacity that keeps the oldest
// elements, optionally bounded by the weight of what it holds as well.
// Producers may live on any thread and either offer (never waiting) or send
// (waiting for room); the consumer either awaits on the main executor or
// blocks on a thread of its own.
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
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/MainExecutor.h"

namespace runtime {

enum class OfferResult { enqueued, dropped, terminated };

inline constexpr std::size_t kDefaultStreamCapacity = 16;
inline constexpr std::size_t kUnboundedStream = static_cast<std::size_t>(-1);

// The weight bound of a stream: what `weigh` gives for the elements waiting
// may not pass `limit`, except that an empty stream takes any one element.
template <class T>
struct StreamWeight {
  std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  std::int64_t (*weigh)(const T&) = nullptr;
};

namespace detail {

template <class T>
struct StreamState {
  StreamState(std::size_t limit, StreamWeight<T> weightBound)
      : capacity(limit), weight(weightBound), wake(mainContext()), room(mainContext()) {
    wake.expires_at(asio::steady_timer::time_point::max());
    room.expires_at(asio::steady_timer::time_point::max());
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> elements;
  std::size_t capacity;
  StreamWeight<T> weight;
  std::int64_t heldWeight = 0;
  bool finished = false;        // no more offers are taken
  bool consumerGone = false;    // the consumer stopped listening
  std::exception_ptr error;     // delivered after the elements, if set
  bool awaitingConsumer = false;
  bool awaitingRoom = false;
  // Touched only on the main executor: the awaiting consumer sleeps on
  // `wake`, a producer awaiting room on `room`.
  asio::steady_timer wake;
  asio::steady_timer room;

  std::int64_t weightOf(const T& element) const { return weight.weigh ? weight.weigh(element) : 0; }

  bool closedLocked() const { return finished || consumerGone; }

  bool hasRoomLocked(std::int64_t elementWeight) const {
    if (elements.size() >= capacity) return false;
    return elements.empty() || heldWeight + elementWeight <= weight.limit;
  }

  void pushLocked(T element, std::int64_t elementWeight) {
    elements.push_back(std::move(element));
    heldWeight += elementWeight;
  }

  // Called with the mutex held, after a change the consumer must see.
  void notify(std::shared_ptr<StreamState> self) {
    changed.notify_all();
    if (awaitingConsumer) {
      awaitingConsumer = false;
      asio::post(mainContext(), [self = std::move(self)] { self->wake.cancel(); });
    }
  }

  // Called with the mutex held, after room was made or the consumer left.
  void notifyRoom(std::shared_ptr<StreamState> self) {
    changed.notify_all();
    if (awaitingRoom) {
      awaitingRoom = false;
      asio::post(mainContext(), [self = std::move(self)] { self->room.cancel(); });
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
    const auto weight = state_->weightOf(element);
    std::lock_guard lock(state_->mutex);
    if (state_->closedLocked()) return OfferResult::terminated;
    if (!state_->hasRoomLocked(weight)) return OfferResult::dropped;
    state_->pushLocked(std::move(element), weight);
    state_->notify(state_);
    return OfferResult::enqueued;
  }

  // Off the main executor: blocks until there is room for the element, then
  // enqueues it; terminated once the stream was finished or the consumer
  // left, with or without waiting. Never dropped.
  OfferResult send(T element) {
    const auto weight = state_->weightOf(element);
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->closedLocked() || state_->hasRoomLocked(weight); });
    if (state_->closedLocked()) return OfferResult::terminated;
    state_->pushLocked(std::move(element), weight);
    state_->notify(state_);
    return OfferResult::enqueued;
  }

  // send() for a producer on the main executor, which goes on with other
  // work while it waits. Resumes on the main executor.
  asio::awaitable<OfferResult> asyncSend(T element) {
    const auto weight = state_->weightOf(element);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closedLocked()) co_return OfferResult::terminated;
        if (state_->hasRoomLocked(weight)) {
          state_->pushLocked(std::move(element), weight);
          state_->notify(state_);
          co_return OfferResult::enqueued;
        }
        state_->awaitingRoom = true;
      }
      asio::error_code ignored;
      co_await state_->room.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      std::lock_guard lock(state_->mutex);
      state_->awaitingRoom = false;
    }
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
    state_->heldWeight = 0;
    state_->notify(state_);
    state_->notifyRoom(state_);
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::optional<T> takeLocked() {
    if (state_->elements.empty()) return std::nullopt;
    std::optional<T> element(std::move(state_->elements.front()));
    state_->elements.pop_front();
    state_->heldWeight -= state_->weightOf(*element);
    state_->notifyRoom(state_);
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
// with no weight bound never drops.
template <class T>
Stream<T> makeStream(std::size_t capacity = kDefaultStreamCapacity, StreamWeight<T> weight = {}) {
  auto state = std::make_shared<detail::StreamState<T>>(capacity, weight);
  return Stream<T>{StreamProducer<T>(state), StreamConsumer<T>(state)};
}

}  // namespace runtime
