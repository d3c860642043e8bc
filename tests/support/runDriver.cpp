// The child's side of a whole-program run on the scripted backend.
#include "tests/support/runDriver.h"

#include <asio/execution_context.hpp>

#include <memory>

#include "platform/SpeechBackend.h"
#include "runtime/MainExecutor.h"
#include "x86_64/runProgram.h"

namespace sayro::testing {

ChildOutcome runDriverInChild(const Script& script, const std::vector<std::string>& arguments,
                              const ChildInput& input) {
  return runInChild(
      [&] {
        // The parent may have used the main executor: give the child its own
        // reactor descriptors.
        runtime::mainContext().notify_fork(asio::execution_context::fork_child);
        platform::installBackend(std::make_unique<ScriptedBackend>(script, kJournalDescriptor));
        runProgram(arguments);
      },
      input);
}

}  // namespace sayro::testing
