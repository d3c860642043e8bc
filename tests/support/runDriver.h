// Runs the whole program, from the driver down, in a forked child on the
// scripted backend, with the backend's journal on descriptor 3.
#pragma once

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/ScriptedBackend.h"

namespace sayro::testing {

// `arguments` is the whole argument list, element 0 naming the program
// ({"sayro"} alone: no arguments). Parse outcome.journal with parseJournal.
ChildOutcome runDriverInChild(const Script& script, const std::vector<std::string>& arguments,
                              const ChildInput& input = {});

}  // namespace sayro::testing
