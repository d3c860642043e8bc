// The bounded stream: capacity, order, finishing, errors and threads.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/MainExecutor.h"
#include "runtime/Stream.h"

namespace {

using runtime::OfferResult;

// Drains the stream on the main executor: the elements, then how it ended.
struct Drained {
  std::vector<int> elements;
  std::string error;  // empty after a normal end
};

Drained drainOnMainExecutor(runtime::StreamConsumer<int> consumer) {
  Drained drained;
  asio::co_spawn(
      runtime::mainContext(),
      [&]() -> asio::awaitable<void> {
        try {
          while (auto element = co_await consumer.next()) drained.elements.push_back(*element);
        } catch (const std::exception& error) {
          drained.error = error.what();
        }
      },
      asio::detached);
  runtime::mainContext().restart();
  runtime::mainContext().run();
  return drained;
}

TEST(StreamTest, SeventeenthOfferIsDroppedAndTheOldestAreKept) {
  auto stream = runtime::makeStream<int>();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(stream.producer.offer(i), OfferResult::enqueued) << i;
  EXPECT_EQ(stream.producer.offer(16), OfferResult::dropped);
  stream.producer.finish();
  auto drained = drainOnMainExecutor(stream.consumer);
  EXPECT_EQ(drained.elements, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(drained.error, "");
}

TEST(StreamTest, OfferAfterFinishingIsTerminatedAndASecondFinishChangesNothing) {
  auto stream = runtime::makeStream<int>();
  EXPECT_EQ(stream.producer.offer(1), OfferResult::enqueued);
  stream.producer.finish();
  stream.producer.finish(std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_EQ(stream.producer.offer(2), OfferResult::terminated);
  auto drained = drainOnMainExecutor(stream.consumer);
  EXPECT_EQ(drained.elements, std::vector<int>{1});
  EXPECT_EQ(drained.error, "");
}

TEST(StreamTest, ErrorArrivesAfterTheElementsOfferedBeforeIt) {
  auto stream = runtime::makeStream<int>();
  stream.producer.offer(7);
  stream.producer.offer(8);
  stream.producer.finish(std::make_exception_ptr(std::runtime_error("broken")));
  auto drained = drainOnMainExecutor(stream.consumer);
  EXPECT_EQ(drained.elements, (std::vector<int>{7, 8}));
  EXPECT_EQ(drained.error, "broken");
}

TEST(StreamTest, ProducerThreadAndConsumerOnTheMainExecutor) {
  auto stream = runtime::makeStream<int>();
  constexpr int kCount = 5000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      while (stream.producer.offer(i) == OfferResult::dropped) std::this_thread::yield();
    }
    stream.producer.finish(std::make_exception_ptr(std::runtime_error("done")));
  });
  auto drained = drainOnMainExecutor(stream.consumer);
  producer.join();
  ASSERT_EQ(drained.elements.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(drained.elements[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(drained.error, "done");
}

TEST(StreamTest, BlockingConsumerOnItsOwnThread) {
  auto stream = runtime::makeStream<int>(runtime::kUnboundedStream);
  std::vector<int> taken;
  std::thread consumer([&] {
    while (auto element = stream.consumer.take()) taken.push_back(*element);
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(stream.producer.offer(i), OfferResult::enqueued);
  stream.producer.finish();
  consumer.join();
  ASSERT_EQ(taken.size(), 100u);
  EXPECT_EQ(taken.front(), 0);
  EXPECT_EQ(taken.back(), 99);
}

TEST(StreamTest, ConsumerCancelEndsABlockedTakeAndRefusesLaterOffers) {
  auto stream = runtime::makeStream<int>();
  std::optional<int> result = 42;
  std::thread consumer([&] { result = stream.consumer.take(); });
  stream.consumer.cancel();
  consumer.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(stream.producer.offer(1), OfferResult::terminated);
}

}  // namespace
