// The watchdog: ends the process with the timeout event once the mode's time
// limit has passed.
#pragma once

#include <chrono>

#include "runtime/DetachedTask.h"

namespace sayro {

runtime::DetachedTask startWatchdog(std::chrono::seconds limit);

}  // namespace sayro
