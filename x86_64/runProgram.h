// The process's life after start-up: the driver as the main task on the main
// executor, which the calling thread services until the process exits.
#pragma once

#include <string>
#include <vector>

namespace sayro {

// A speech backend must be installed first. Never returns: the process ends
// with status 0 after the driver returns, or earlier through an error exit
// or the watchdog.
[[noreturn]] void runProgram(std::vector<std::string> arguments);

}  // namespace sayro
