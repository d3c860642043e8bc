// The watchdog: a cancelled watchdog writes nothing and ends nothing; one
// that runs out writes exactly the timeout line and exits with status 2,
// also when it cuts a whole program run short.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/Journal.h"
#include "tests/support/runDriver.h"
#include "x86_64/watchdog.h"

namespace sayro {
namespace {

using testing::describe;
using testing::runInChild;

const std::string kTimeoutLine = "{\"code\":\"timeout\",\"event\":\"error\",\"message\":\"系统语音识别等待超时\"}\n";

// Long enough that a watchdog that ignored its cancellation would still fire
// well inside the harness's timeout, and be seen.
constexpr std::chrono::seconds kLongLimit{20};

std::size_t threadCount() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

TEST(WatchdogBody, CancelledReturnsWithoutWriting) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"cancelled before it starts",
       [] {
         runtime::CancellationFlag flag;
         flag.cancel();
         watchdogBody(kLongLimit, flag);
       }},
      {"cancelled from another thread while it sleeps",
       [] {
         runtime::CancellationFlag flag;
         std::thread sleeper([&flag] { watchdogBody(kLongLimit, flag); });
         flag.cancel();
         sleeper.join();
       }},
  };
  for (const auto& [name, body] : cases) {
    auto outcome = runInChild([&body = body] {
      body();
      ::_exit(0);
    });
    EXPECT_EQ(outcome.standardOutput, "") << name << '\n' << describe(outcome);
    EXPECT_EQ(outcome.exitStatus, 0) << name << '\n' << describe(outcome);
  }
}

TEST(Watchdog, CancelledTaskEndsSilently) {
  auto outcome = runInChild([] {
    // A sanitizer's runtime may start a thread of its own, for good, with the
    // process's first thread: let that happen before counting.
    std::thread([] {}).join();
    const std::size_t before = threadCount();
    auto watchdog = startWatchdog(std::chrono::seconds(1));
    watchdog.cancel();
    // The watchdog's thread ends once it has seen the flag; after that nothing
    // of it can write or exit.
    while (threadCount() > before) ::sched_yield();
    ::_exit(0);
  });
  EXPECT_EQ(outcome.standardOutput, "") << describe(outcome);
  EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
}

TEST(Watchdog, UncancelledTaskWritesTheTimeoutAndExitsWithTwo) {
  auto outcome = runInChild([] {
    auto watchdog = startWatchdog(std::chrono::seconds(1));
    for (;;) ::pause();
  });
  EXPECT_EQ(outcome.standardOutput, kTimeoutLine) << describe(outcome);
  EXPECT_EQ(outcome.standardError, "");
  EXPECT_EQ(outcome.exitStatus, 2) << describe(outcome);
}

// Takes the real 15 seconds of the "probe" limit.
TEST(Watchdog, ProbeWhoseLookupNeverAnswersTimesOut) {
  testing::Script script;
  script.supportedLocaleAnswer = testing::Answer::hang();
  auto outcome = testing::runDriverInChild(script, {"sayro", "probe", "zh-CN"});
  EXPECT_EQ(outcome.standardOutput, kTimeoutLine) << describe(outcome);
  EXPECT_EQ(outcome.standardError, "");
  EXPECT_EQ(outcome.exitStatus, 2) << describe(outcome);
  EXPECT_EQ(testing::parseJournal(outcome.journal).callNames(),
            (std::vector<std::string>{"isAvailable", "supportedLocale"}));
}

}  // namespace
}  // namespace sayro
