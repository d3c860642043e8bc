// The child-process harness itself: large inputs and outputs without
// deadlock, standard input kept open on request, a child that stops reading,
// a body that returns, and a child that never ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/Journal.h"

namespace sayro::testing {
namespace {

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ::_exit(90);
    done += static_cast<std::size_t>(n);
  }
}

std::string readAll(int fd) {
  std::string bytes;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

TEST(ChildProcess, LargeInputAndOutputsOnEveryDescriptor) {
  std::string input(4 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  // The child writes before it has read everything: both sides' pipes fill.
  auto outcome = runInChild(
      [] {
        std::string first(1 << 20, 'x');
        writeAll(1, first);
        writeAll(2, first);
        std::string all = readAll(0);
        writeAll(1, all);
        writeAll(kJournalDescriptor, all);
        ::_exit(7);
      },
      {input});
  EXPECT_EQ(outcome.exitStatus, 7);
  EXPECT_EQ(outcome.standardOutput, std::string(1 << 20, 'x') + input);
  EXPECT_EQ(outcome.standardError, std::string(1 << 20, 'x'));
  EXPECT_EQ(outcome.journal, input);
}

TEST(ChildProcess, StandardInputLeftOpenOnRequest) {
  struct Case {
    bool closeAfterWriting;
    int expectedStatus;  // 0: no end of input seen, 1: end of input
  };
  for (const auto& c : {Case{true, 1}, Case{false, 0}}) {
    auto outcome = runInChild(
        [] {
          char bytes[5];
          std::size_t got = 0;
          while (got < sizeof bytes) {
            ssize_t n = ::read(0, bytes + got, sizeof bytes - got);
            if (n <= 0) ::_exit(2);
            got += static_cast<std::size_t>(n);
          }
          // With the input all read, a closed pipe reads as the end at once.
          pollfd fd{0, POLLIN, 0};
          ::_exit(::poll(&fd, 1, 200) > 0 ? 1 : 0);
        },
        {"hello", c.closeAfterWriting});
    EXPECT_EQ(outcome.exitStatus, c.expectedStatus) << "closeAfterWriting " << c.closeAfterWriting;
  }
}

TEST(ChildProcess, ChildThatStopsReadingDoesNotStopTheParent) {
  auto outcome = runInChild(
      [] {
        ::close(0);
        writeAll(1, "done");
        ::_exit(0);
      },
      {std::string(8 << 20, 'a')});
  EXPECT_EQ(outcome.standardOutput, "done");
  EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(ChildProcess, BodyThatReturnsIsReported) {
  auto outcome = runInChild([] {});
  EXPECT_EQ(outcome.exitStatus, kBodyReturnedStatus);
}

TEST(ChildProcess, ChildThatNeverEndsIsKilledAfterTheTimeout) {
  ChildInput input;
  input.timeout = std::chrono::seconds(1);
  auto outcome = runInChild(
      [] {
        writeAll(1, "started");
        for (;;) ::pause();
      },
      input);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_EQ(outcome.exitStatus, -1);
  EXPECT_EQ(outcome.standardOutput, "started");
}

}  // namespace
}  // namespace sayro::testing
