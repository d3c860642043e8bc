// Runs a piece of the program in a forked child with real pipes on its
// standard input and output, and collects what it wrote and how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sayro::testing {

struct ChildOutcome {
  std::string standardOutput;
  std::string standardError;
  std::string journal;  // what the child wrote on descriptor 3 (kJournalDescriptor)
  int exitStatus = -1;  // -1 when the child did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  bool timedOut = false;  // the harness killed it after the timeout
};

struct ChildInput {
  std::string bytes;            // written to the child's standard input
  bool closeAfterWriting = true;  // false: left open until the child ends
  // A child still running after this long is killed and reported timedOut.
  std::chrono::seconds timeout{60};
};

// The status of a child whose body returned or threw instead of ending the
// process.
inline constexpr int kBodyReturnedStatus = 125;

// Forks; the child runs body() (which must end the process itself) with the
// pipes on descriptors 0, 1, 2 and 3. Writes the input and reads the three
// outputs concurrently, then waits for the child and returns. Call it while
// the calling process has no other threads.
ChildOutcome runInChild(const std::function<void()>& body, const ChildInput& input = {});

// The outcome in a few lines, for failure messages.
std::string describe(const ChildOutcome& outcome);

}  // namespace sayro::testing
