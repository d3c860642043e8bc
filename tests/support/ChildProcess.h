// Runs a piece of the program in a forked child with real pipes on its
// standard input and output, and collects what it wrote and how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sayro::testing {

struct ChildOutcome {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = -1;  // -1 when the child did not exit normally
};

struct ChildInput {
  std::string bytes;            // written to the child's standard input
  bool closeAfterWriting = true;  // false: left open until the child ends
};

// Forks; the child runs body() (which must end the process itself) with the
// pipes on descriptors 0, 1 and 2. Waits for the child and returns.
ChildOutcome runInChild(const std::function<void()>& body, const ChildInput& input = {});

}  // namespace sayro::testing
