// The analyzer's backlog: bounded by the audio it holds, in order, with the
// end of input, the finalization and the stop seen by the decoding side.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/Audio.h"
#include "platform/sphinx/InputBacklog.h"

namespace {

using platform::AnalyzerInput;
using platform::sphinx::InputBacklog;
using Kind = InputBacklog::Next::Kind;
using namespace std::chrono_literals;

// An input of `samples` samples whose start time tells inputs apart.
AnalyzerInput inputOf(std::uint32_t samples, std::int64_t tag) {
  auto format =
      platform::AVAudioFormat::initWithCommonFormat(platform::AVAudioCommonFormat::pcmFormatInt16, 16'000.0, 1, false);
  auto buffer = platform::AVAudioPCMBuffer::initWithPCMFormat(format, samples);
  buffer->setFrameLength(samples);
  return AnalyzerInput(buffer, platform::CMTimeMake(tag, 16'000));
}

std::int64_t tagOf(const InputBacklog::Next& next) { return next.input->bufferStartTime->value; }

// Whether the future is still waiting a while after the call began.
template <class T>
bool stillWaiting(std::future<T>& future) {
  return future.wait_for(100ms) == std::future_status::timeout;
}

TEST(InputBacklogTest, InputsComeOutInOrderThenTheEnd) {
  // The bound is 1000 samples and three 100-sample inputs total 300, so none of these pushes has
  // to wait for room.
  InputBacklog backlog(1000);
  for (std::int64_t tag = 0; tag < 3; ++tag) ASSERT_TRUE(backlog.push(inputOf(100, tag)));
  // The end is signalled before anything is read, yet it comes out only after the three held
  // inputs.
  backlog.endInput();
  for (std::int64_t tag = 0; tag < 3; ++tag) {
    const auto next = backlog.next();
    ASSERT_EQ(next.kind, Kind::input);
    EXPECT_EQ(tagOf(next), tag);
  }
  const auto end = backlog.next();
  EXPECT_EQ(end.kind, Kind::endOfInput);
  EXPECT_FALSE(end.error);
  // All three inputs were held at once before the first next(), so the peak is 3 × 100 = 300
  // samples.
  EXPECT_EQ(backlog.largestHeldSamples(), 300);
}

TEST(InputBacklogTest, AFailedInputSequenceEndsWithItsErrorAfterTheInputs) {
  InputBacklog backlog(1000);
  ASSERT_TRUE(backlog.push(inputOf(100, 7)));
  // The error travels with the end marker and surfaces only after input 7 has been handed out.
  backlog.endInput(std::make_exception_ptr(std::runtime_error("input failed")));
  EXPECT_EQ(backlog.next().kind, Kind::input);
  const auto end = backlog.next();
  ASSERT_EQ(end.kind, Kind::endOfInput);
  EXPECT_THROW(std::rethrow_exception(end.error), std::runtime_error);
}

TEST(InputBacklogTest, AFullBacklogTakesMoreOnlyOnceTheDecoderMadeRoom) {
  InputBacklog backlog(1000);
  ASSERT_TRUE(backlog.push(inputOf(600, 0)));
  // 600 + 400 = 1000 equals the bound, so this push is still taken without waiting.
  ASSERT_TRUE(backlog.push(inputOf(400, 1)));  // exactly full
  // Runs on another thread because 1000 + 100 would pass the bound, so this push blocks until room
  // is made.
  auto third = std::async(std::launch::async, [&] { return backlog.push(inputOf(100, 2)); });
  EXPECT_TRUE(stillWaiting(third));
  // Taking the 600-sample input leaves 400 held, which makes room for the waiting push's 100
  // samples.
  EXPECT_EQ(tagOf(backlog.next()), 0);
  EXPECT_TRUE(third.get());
  // The peak stays 1000 rather than 1100, because the third input was only admitted after the
  // first left.
  EXPECT_EQ(backlog.largestHeldSamples(), 1000);
}

TEST(InputBacklogTest, AnInputLargerThanTheBoundIsTakenIntoAnEmptyBacklog) {
  InputBacklog backlog(100);
  // 500 samples exceed the bound of 100, yet the push does not wait because nothing is held.
  ASSERT_TRUE(backlog.push(inputOf(500, 0)));
  EXPECT_EQ(tagOf(backlog.next()), 0);
}

TEST(InputBacklogTest, TheEndOfInputWaitsForTheFinalization) {
  InputBacklog backlog(1000);
  backlog.endInput();
  EXPECT_EQ(backlog.next().kind, Kind::endOfInput);
  // awaitFinalization keeps waiting after the end of input has been delivered, until finalize() is
  // called.
  auto finalized = std::async(std::launch::async, [&] { return backlog.awaitFinalization(); });
  EXPECT_TRUE(stillWaiting(finalized));
  backlog.finalize();
  EXPECT_TRUE(finalized.get());
}

// A stop ends every wait on both sides and drops what is held.
TEST(InputBacklogTest, StopEndsEveryWait) {
  // One 100-sample input fills the bound of 100, so the second push below blocks.
  InputBacklog backlog(100);
  ASSERT_TRUE(backlog.push(inputOf(100, 0)));
  auto blockedPush = std::async(std::launch::async, [&] { return backlog.push(inputOf(100, 1)); });
  EXPECT_TRUE(stillWaiting(blockedPush));
  // A second, empty backlog gives a decoding side that is blocked in both next() and
  // awaitFinalization().
  InputBacklog waiting(100);
  auto blockedNext = std::async(std::launch::async, [&] { return waiting.next().kind; });
  auto blockedFinalization = std::async(std::launch::async, [&] { return waiting.awaitFinalization(); });
  EXPECT_TRUE(stillWaiting(blockedNext));

  backlog.stop();
  waiting.stop();
  // The push that was waiting for room is woken and returns false.
  EXPECT_FALSE(blockedPush.get());
  // Input 0 was held when stop came, yet next() reports stopped, so held input is dropped.
  EXPECT_EQ(backlog.next().kind, Kind::stopped);
  // After a stop, even a 10-sample push into a backlog with room is refused.
  EXPECT_FALSE(backlog.push(inputOf(10, 2)));
  EXPECT_EQ(blockedNext.get(), Kind::stopped);
  // A finalization wait that ends by a stop rather than by finalize() returns false.
  EXPECT_FALSE(blockedFinalization.get());
}

}  // namespace
