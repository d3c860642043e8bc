// Tasks bound to the main executor, and the continuous-clock sleep.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/ContinuousClock.h"
#include "runtime/DetachedTask.h"
#include "runtime/MainExecutor.h"
#include "runtime/Stream.h"
#include "runtime/Task.h"

namespace {

// With asio::detached, an exception escaping body is discarded, so each test records what happened
// in its own vector and checks that instead.
void runOnMainExecutor(std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(runtime::mainContext(), std::move(body), asio::detached);
  runtime::mainContext().restart();
  runtime::mainContext().run();
}

// The expected order shows that start() does not run the body until its creator suspends in
// join(). join() rethrows the body's exception, and a second join() rethrows it again.
TEST(TaskTest, StartsOnlyOnceItsCreatorWaitsAndJoinRethrowsItsError) {
  std::vector<std::string> steps;
  runOnMainExecutor([&]() -> asio::awaitable<void> {
    // Named, so the closure outlives the coroutine that refers to it.
    auto body = [&]() -> asio::awaitable<void> {
      steps.push_back("task");
      throw std::runtime_error("task failed");
      co_return;
    };
    auto task = runtime::Task::start(body());
    steps.push_back("creator");
    try {
      co_await task.join();
      steps.push_back("no error");
    } catch (const std::runtime_error& error) {
      steps.push_back(error.what());
    }
    // A second join sees the same end.
    try {
      co_await task.join();
    } catch (const std::runtime_error& error) {
      steps.push_back(std::string("again: ") + error.what());
    }
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"creator", "task", "task failed", "again: task failed"}));
}

// After two yields the task has taken 1 and is waiting on next() again. cancel() then makes next()
// return nullopt, so the loop ends normally with "end" rather than with an exception.
TEST(TaskTest, CancelledTaskWaitingOnAnEmptyStreamSeesTheEnd) {
  auto stream = runtime::makeStream<int>();
  std::vector<std::string> steps;
  runOnMainExecutor([&]() -> asio::awaitable<void> {
    auto body = [&]() -> asio::awaitable<void> {
      while (auto element = co_await stream.consumer.next()) steps.push_back(std::to_string(*element));
      steps.push_back("end");
    };
    auto task = runtime::Task::start(body());
    stream.producer.offer(1);
    // Let the task take the element and wait again.
    co_await asio::post(runtime::mainContext(), asio::use_awaitable);
    co_await asio::post(runtime::mainContext(), asio::use_awaitable);
    task.cancel();
    co_await task.join();
    steps.push_back("joined");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"1", "end", "joined"}));
}

// The task is cancelled before it has run at all, yet both queued elements still reach it before
// its loop ends.
TEST(TaskTest, ElementsAlreadyWaitingAreStillDeliveredToACancelledTask) {
  auto stream = runtime::makeStream<int>();
  std::vector<int> seen;
  runOnMainExecutor([&]() -> asio::awaitable<void> {
    auto body = [&]() -> asio::awaitable<void> {
      while (auto element = co_await stream.consumer.next()) seen.push_back(*element);
    };
    auto task = runtime::Task::start(body());
    stream.producer.offer(1);
    stream.producer.offer(2);
    task.cancel();
    co_await task.join();
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// cancel() may come before or during the hour-long sleep. Either way the sleeper must end with
// operation_canceled, and the flag stays cancelled.
TEST(ContinuousClockTest, CancellationEndsALongSleepWithAnError) {
  runtime::CancellationFlag flag;
  std::error_code ended;
  std::thread sleeper([&] {
    try {
      runtime::sleepContinuous(std::chrono::seconds(3600), flag);
    } catch (const std::system_error& error) {
      ended = error.code();
    }
  });
  flag.cancel();
  sleeper.join();
  EXPECT_EQ(ended, std::errc::operation_canceled);
  EXPECT_TRUE(flag.isCancelled());
}

// A zero sleep returns without throwing and does not set the flag.
TEST(ContinuousClockTest, ZeroSleepReturnsAndLeavesTheFlagClear) {
  runtime::CancellationFlag flag;
  EXPECT_NO_THROW(runtime::sleepContinuous(std::chrono::seconds(0), flag));
  EXPECT_FALSE(flag.isCancelled());
}

// The body cannot return a value, so it reports through a stream. It sends true only if the sleep
// ended by cancellation on a thread other than the caller's, and take() blocks until that report
// arrives.
TEST(DetachedTaskTest, BodyRunsOffTheCallingThreadAndSeesCancellation) {
  auto done = runtime::makeStream<bool>();
  const auto caller = std::this_thread::get_id();
  auto task = runtime::DetachedTask::start([&, producer = done.producer](const runtime::CancellationFlag& flag) mutable {
    bool cancelled = false;
    try {
      runtime::sleepContinuous(std::chrono::seconds(3600), flag);
    } catch (const std::system_error&) {
      cancelled = flag.isCancelled();
    }
    producer.offer(cancelled && std::this_thread::get_id() != caller);
    producer.finish();
  });
  task.cancel();
  EXPECT_EQ(done.consumer.take(), std::optional<bool>(true));
}

}  // namespace
