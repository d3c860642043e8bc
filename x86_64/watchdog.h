// The watchdog: ends the process with the timeout event once the mode's time
// limit has passed.
#pragma once

#include <chrono>

#include "runtime/DetachedTask.h"

namespace sayro {

runtime::DetachedTask startWatchdog(std::chrono::seconds limit);

// The watchdog task's body: one sleep for the whole limit, then, unless
// cancelled, the timeout event and exit status 2; the exit comes about a
// second later at most, even when standard output takes nothing.
void watchdogBody(std::chrono::seconds limit, const runtime::CancellationFlag& cancellation);

}  // namespace sayro
