// The bounded stream: capacity and weight, order, finishing, errors, threads,
// and producers that wait for room.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <optional>
#include <ostream>

#include <cstdint>
#include <stdexcept>
#include <string>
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

// The coroutine refers to drained and consumer by reference. This works only because run() returns
// after it has finished, before either goes out of scope. The error text comes from whatever
// next() throws once the queued elements are gone.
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
  // restart() is needed because each earlier test's run() left the shared context stopped.
  runtime::mainContext().restart();
  runtime::mainContext().run();
  return drained;
}

// The default stream holds 16 elements. A 17th offer is refused as dropped, and the queued
// elements 0 to 15 stay untouched, so the newest offer is the one lost.
TEST(StreamTest, SeventeenthOfferIsDroppedAndTheOldestAreKept) {
  auto stream = runtime::makeStream<int>();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(stream.producer.offer(i), OfferResult::enqueued) << i;
  EXPECT_EQ(stream.producer.offer(16), OfferResult::dropped);
  stream.producer.finish();
  auto drained = drainOnMainExecutor(stream.consumer);
  EXPECT_EQ(drained.elements, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(drained.error, "");
}

// The first finish decides the end. The later finish with an error is ignored, and an offer after
// finishing is reported as terminated, while the element queued before is still delivered.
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

// The error is raised only after 7 and 8 have been handed out, so a consumer loses nothing queued
// before the failure.
TEST(StreamTest, ErrorArrivesAfterTheElementsOfferedBeforeIt) {
  auto stream = runtime::makeStream<int>();
  stream.producer.offer(7);
  stream.producer.offer(8);
  stream.producer.finish(std::make_exception_ptr(std::runtime_error("broken")));
  auto drained = drainOnMainExecutor(stream.consumer);
  EXPECT_EQ(drained.elements, (std::vector<int>{7, 8}));
  EXPECT_EQ(drained.error, "broken");
}

// The producer retries while the 16-slot stream is full. This thread drains it on the main
// executor at the same time, and all 5000 values must arrive in order, followed by the error.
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

// An unbounded stream enqueues all 100 offers. take() blocks the consumer thread and returns
// nullopt once the stream is finished and empty.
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

// result starts at 42 so that nullopt proves take() returned. Whether cancel() comes before or
// during the take, take() yields nullopt, and later offers are terminated.
TEST(StreamTest, ConsumerCancelEndsABlockedTakeAndRefusesLaterOffers) {
  auto stream = runtime::makeStream<int>();
  std::optional<int> result = 42;
  std::thread consumer([&] { result = stream.consumer.take(); });
  stream.consumer.cancel();
  consumer.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(stream.producer.offer(1), OfferResult::terminated);
}

// ---- Weight and producers that wait for room --------------------------

std::int64_t lengthOf(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

// The stream is bounded twice: by capacity in elements and by limit in total weight, where an
// element weighs its string length.
runtime::Stream<std::string> weighedStream(std::size_t capacity, std::int64_t limit) {
  return runtime::makeStream<std::string>(capacity, runtime::StreamWeight<std::string>{limit, lengthOf});
}

struct WeightCase {
  const char* name;
  std::vector<std::string> offers;
  std::vector<OfferResult> expected;
};

void PrintTo(const WeightCase& c, std::ostream* out) { *out << c.name; }

class StreamWeightTest : public testing::TestWithParam<WeightCase> {};

// A limit of 10 units and 3 places.
TEST_P(StreamWeightTest, OffersAreTakenWhileTheWeightFits) {
  // Each offer's result depends on the weight already queued. Nothing is taken out during the
  // test.
  auto stream = weighedStream(3, 10);
  std::vector<OfferResult> results;
  for (const auto& offer : GetParam().offers) results.push_back(stream.producer.offer(offer));
  EXPECT_EQ(results, GetParam().expected);
}

// exactlyTheLimit: 4 + 6 = 10 fits, and "c" would make 11. lighterOneAfterARefusedOne: 7 + 4 = 11
// is refused, but 7 + 3 = 10 is taken. An empty stream accepts one element heavier than the limit.
// Weightless strings still stop at 3 places.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamWeightTest,
    testing::Values(
        WeightCase{"exactlyTheLimit", {"aaaa", "bbbbbb", "c"}, {OfferResult::enqueued, OfferResult::enqueued,
                                                                OfferResult::dropped}},
        WeightCase{"lighterOneAfterARefusedOne", {"aaaaaaa", "bbbb", "ccc"}, {OfferResult::enqueued,
                                                                              OfferResult::dropped,
                                                                              OfferResult::enqueued}},
        WeightCase{"emptyStreamTakesAnOverweightOne", {"aaaaaaaaaaaaaaa", "b"}, {OfferResult::enqueued,
                                                                                 OfferResult::dropped}},
        WeightCase{"countStillBounds", {"", "", "", ""}, {OfferResult::enqueued, OfferResult::enqueued,
                                                          OfferResult::enqueued, OfferResult::dropped}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Taking the 8-unit element frees its weight, so 3 + 7 = 10 then fits and "d" would be 11.
TEST(StreamSendTest, TakingMakesRoomByWeight) {
  auto stream = weighedStream(16, 10);
  ASSERT_EQ(stream.producer.offer("aaaaaaaa"), OfferResult::enqueued);
  ASSERT_EQ(stream.producer.offer("bbb"), OfferResult::dropped);
  ASSERT_EQ(stream.consumer.take(), std::optional<std::string>("aaaaaaaa"));
  EXPECT_EQ(stream.producer.offer("bbb"), OfferResult::enqueued);
  EXPECT_EQ(stream.producer.offer("ccccccc"), OfferResult::enqueued);
  EXPECT_EQ(stream.producer.offer("d"), OfferResult::dropped);
}

// A thread that sends far more than the stream holds, to a consumer on the
// main executor: every element arrives, in order, and none is dropped.
TEST(StreamSendTest, ThreadProducerWaitsForTheMainExecutorConsumer) {
  // Capacity 4 against 5000 values: send() blocks the producer thread until the consumer makes
  // room, so no value may come back refused.
  auto stream = runtime::makeStream<int>(4);
  constexpr int kCount = 5000;
  std::vector<OfferResult> refused;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      const auto result = stream.producer.send(i);
      if (result != OfferResult::enqueued) refused.push_back(result);
    }
    // finish() comes after the last send, so the consumer's loop ends only after every value.
    stream.producer.finish();
  });
  auto drained = drainOnMainExecutor(stream.consumer);
  producer.join();
  EXPECT_TRUE(refused.empty());
  ASSERT_EQ(drained.elements.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(drained.elements[static_cast<std::size_t>(i)], i);
}

// The other way round: a producer on the main executor and a consumer thread.
TEST(StreamSendTest, MainExecutorProducerWaitsForTheThreadConsumer) {
  // The limit of 6 units lets only a few of the 1 to 4 character strings wait at once. asyncSend
  // suspends the coroutine instead of blocking the main executor's thread.
  auto stream = weighedStream(16, 6);
  constexpr int kCount = 2000;
  std::vector<std::string> taken;
  std::thread consumer([&] {
    while (auto element = stream.consumer.take()) taken.push_back(*element);
  });
  std::vector<OfferResult> refused;
  asio::co_spawn(
      runtime::mainContext(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
          // The awaitable is created first and then moved into co_await, because it can be awaited
          // only once.
          auto sending = stream.producer.asyncSend(std::to_string(i));
          const auto result = co_await std::move(sending);
          if (result != OfferResult::enqueued) refused.push_back(result);
        }
        stream.producer.finish();
      },
      asio::detached);
  runtime::mainContext().restart();
  runtime::mainContext().run();
  // The consumer ends on finish(), which is reached only after run() has sent all 2000 strings.
  consumer.join();
  EXPECT_TRUE(refused.empty());
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(taken[static_cast<std::size_t>(i)], std::to_string(i));
}

// A producer waiting for room learns that the consumer left, on a thread of
// its own and on the main executor alike.
TEST(StreamSendTest, WaitingProducersSeeTheConsumerLeave) {
  // Capacity 1, already filled, so both later sends have to wait for room.
  auto stream = runtime::makeStream<int>(1);
  ASSERT_EQ(stream.producer.offer(0), OfferResult::enqueued);
  std::optional<OfferResult> fromThread;
  std::thread producer([&] { fromThread = stream.producer.send(1); });
  std::optional<OfferResult> fromMainExecutor;
  asio::co_spawn(
      runtime::mainContext(),
      [&]() -> asio::awaitable<void> {
        auto sending = stream.producer.asyncSend(2);
        fromMainExecutor = co_await std::move(sending);
      },
      asio::detached);
  std::thread leaving([&] {
    // Gone only once both producers are waiting, or the check proves nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream.consumer.cancel();
  });
  // run() returns only after the cancel wakes the suspended asyncSend. Both producers must then
  // see terminated rather than enqueued.
  runtime::mainContext().restart();
  runtime::mainContext().run();
  producer.join();
  leaving.join();
  EXPECT_EQ(fromThread, OfferResult::terminated);
  EXPECT_EQ(fromMainExecutor, OfferResult::terminated);
}

}  // namespace
