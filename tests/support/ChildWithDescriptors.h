// A child process whose descriptors 0, 1 and 2 the test chooses (any pipe
// end it made, with the flags it set, or closed), for checks of how the
// program treats the descriptors that real hosts hand over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sayro::testing {

inline constexpr int kClosedInChild = -1;

// What the child gets on 0, 1 and 2: a descriptor of the parent's, or
// nothing (kClosedInChild).
struct StandardDescriptors {
  int input = kClosedInChild;
  int output = kClosedInChild;
  int error = kClosedInChild;
};

struct ChildEnd {
  int exitStatus = -1;  // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  bool timedOut = false;  // killed after the timeout
  std::chrono::steady_clock::duration elapsed{};  // from the fork to its end
};

// Both ends close with the pipe; both are close-on-exec.
class OwnedPipe {
 public:
  OwnedPipe();
  ~OwnedPipe();
  OwnedPipe(const OwnedPipe&) = delete;
  OwnedPipe& operator=(const OwnedPipe&) = delete;

  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  void closeReadEnd();
  void closeWriteEnd();

 private:
  int read_ = -1;
  int write_ = -1;
};

// Sets or clears O_NONBLOCK on the open file description, which a child
// handed the descriptor shares.
void setNonBlocking(int descriptor, bool nonBlocking);

class ChildWithDescriptors {
 public:
  // Forks; the child puts the descriptors on 0, 1 and 2, closes every other
  // pipe it inherited (so the test's own ends behave as a host's) and runs
  // body(), which must end the process. Call it while the process has no
  // other threads.
  static ChildWithDescriptors run(const StandardDescriptors& descriptors, const std::function<void()>& body);

  // Forks and executes arguments[0] with the arguments; the child holds no
  // descriptor but the three chosen ones.
  static ChildWithDescriptors execute(const StandardDescriptors& descriptors, const std::vector<std::string>& arguments);

  ~ChildWithDescriptors();  // kills and reaps a child still running
  ChildWithDescriptors(ChildWithDescriptors&& other) noexcept;
  ChildWithDescriptors(const ChildWithDescriptors&) = delete;
  ChildWithDescriptors& operator=(const ChildWithDescriptors&) = delete;
  ChildWithDescriptors& operator=(ChildWithDescriptors&&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child to end; one still running after the timeout is
  // killed and reported timedOut.
  ChildEnd wait(std::chrono::milliseconds timeout);

 private:
  ChildWithDescriptors(pid_t pid, std::chrono::steady_clock::time_point started) : pid_(pid), started_(started) {}

  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
  bool reaped_ = false;
};

std::string describe(const ChildEnd& end);

}  // namespace sayro::testing
