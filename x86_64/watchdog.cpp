// The watchdog: one sleep on the continuous clock for the mode's limit, then
// the timeout event and exit status 2 unless the driver cancelled it.
#include "x86_64/watchdog.h"

#include <unistd.h>

#include <thread>

#include "x86_64/output.h"

namespace sayro {

namespace {
constexpr std::string_view kTimeoutMessage = "系统语音识别等待超时";
constexpr std::chrono::seconds kTimeoutLineGrace{1};

// A host that stops reading holds the timeout line in write(), or the line
// lock behind another line's write, for as long as it likes; the limit
// holds all the same.
void exitAfterGrace() {
  std::thread([] {
    std::this_thread::sleep_for(kTimeoutLineGrace);
    ::_exit(2);
  }).detach();
}
}  // namespace

void watchdogBody(std::chrono::seconds limit, const runtime::CancellationFlag& cancellation) {
  try {
    runtime::sleepContinuous(limit, cancellation);
  } catch (...) {
    // Cancellation ends the sleep early with an error; the flag decides.
  }
  if (cancellation.isCancelled()) return;
  try {
    exitAfterGrace();
  } catch (...) {
    // No thread to spare: the line is still written, only without the bound.
  }
  outputAndExit("error", {{"code", "timeout"}, {"message", kTimeoutMessage}}, 2);
}

runtime::DetachedTask startWatchdog(std::chrono::seconds limit) {
  return runtime::DetachedTask::start(
      [limit](const runtime::CancellationFlag& cancellation) { watchdogBody(limit, cancellation); });
}

}  // namespace sayro
