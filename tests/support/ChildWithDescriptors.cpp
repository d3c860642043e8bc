// Children with chosen standard descriptors: the descriptors are moved out of
// the way first, so that a pipe end numbered 0 to 2 is not overwritten before
// it is placed, then put on 0, 1 and 2 or left closed.
#include "tests/support/ChildWithDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "tests/support/ChildProcess.h"

namespace sayro::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// In the child, with async-signal-safe calls only.
void placeStandardDescriptors(const StandardDescriptors& descriptors) {
  // Each chosen descriptor is first copied to 10 or above because a target may itself be 0 to 2:
  // with input 1 and output 0, a dup2 onto 0 done first would destroy the output end before it was
  // placed.
  const int targets[3] = {descriptors.input, descriptors.output, descriptors.error};
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = targets[i] < 0 ? -1 : ::fcntl(targets[i], F_DUPFD_CLOEXEC, 10);
    if (targets[i] >= 0 && moved[i] < 0) ::_exit(kBodyReturnedStatus);
  }
  for (int i = 0; i < 3; ++i) {
    // A target of kClosedInChild leaves that standard descriptor closed instead of inherited from
    // the parent.
    if (moved[i] < 0) {
      ::close(i);
    } else if (::dup2(moved[i], i) < 0) {
      ::_exit(kBodyReturnedStatus);
    }
  }
  // The dup2 copies on 0 to 2 lack close-on-exec and survive execv; the moved copies are no longer
  // needed.
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0) ::close(moved[i]);
  }
}

// Pipes only: a descriptor of another kind may belong to a runtime that the
// child goes on using (the main executor's reactor, say).
void closeInheritedPipes() {
  // Finding the inherited descriptors needs /proc; without it the child ends with
  // kBodyReturnedStatus.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) ::_exit(kBodyReturnedStatus);
  const int own = ::dirfd(listing);
  std::vector<int> pipes;
  while (const dirent* entry = ::readdir(listing)) {
    // The entries . and .. parse as 0 and are skipped along with the standard descriptors, as is
    // the directory's own descriptor.
    const int descriptor = std::atoi(entry->d_name);
    struct stat status {};
    if (descriptor < 3 || descriptor == own || ::fstat(descriptor, &status) != 0) continue;
    if (S_ISFIFO(status.st_mode)) pipes.push_back(descriptor);
  }
  ::closedir(listing);
  // Pipes are closed only after the listing is closed, so no descriptor changes while the
  // directory is read.
  for (int descriptor : pipes) ::close(descriptor);
}

}  // namespace

OwnedPipe::OwnedPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  read_ = fds[0];
  write_ = fds[1];
}

OwnedPipe::~OwnedPipe() {
  closeReadEnd();
  closeWriteEnd();
}

// Resetting to -1 lets the destructor call this again without closing a number that may have been
// reused.
void OwnedPipe::closeReadEnd() {
  if (read_ >= 0) ::close(read_);
  read_ = -1;
}

void OwnedPipe::closeWriteEnd() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

void setNonBlocking(int descriptor, bool nonBlocking) {
  // Other status flags are kept: only the O_NONBLOCK bit of the value read back is set or cleared.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) fail("F_GETFL");
  if (::fcntl(descriptor, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) fail("F_SETFL");
}

ChildWithDescriptors ChildWithDescriptors::run(const StandardDescriptors& descriptors,
                                               const std::function<void()>& body) {
  // The start time is taken before the fork so that elapsed covers the child's whole life.
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    placeStandardDescriptors(descriptors);
    closeInheritedPipes();
    try {
      body();
    } catch (...) {
    }
    ::_exit(kBodyReturnedStatus);
  }
  return ChildWithDescriptors(pid, started);
}

ChildWithDescriptors ChildWithDescriptors::execute(const StandardDescriptors& descriptors,
                                                   const std::vector<std::string>& arguments) {
  // Built before the fork: the child only places descriptors and executes.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    placeStandardDescriptors(descriptors);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return ChildWithDescriptors(pid, started);
}

ChildWithDescriptors::ChildWithDescriptors(ChildWithDescriptors&& other) noexcept
    : pid_(other.pid_), started_(other.started_), reaped_(other.reaped_) {
  // A pid of -1 makes the moved-from destructor skip the kill and the reap.
  other.pid_ = -1;
}

ChildWithDescriptors::~ChildWithDescriptors() {
  // A child already reaped is not killed, since its pid may by then belong to another process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

ChildEnd ChildWithDescriptors::wait(std::chrono::milliseconds timeout) {
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Polls with WNOHANG every 2 ms instead of blocking, so the deadline is checked between polls;
    // waitpid returns 0 while the child still runs.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) fail("waitpid");
    // The kill is sent once; the loop then keeps polling until the killed child is reaped, so the
    // end reports SIGKILL.
    if (!end.timedOut && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      end.timedOut = true;
    }
    // A few milliseconds of slack on the measured end, no more.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Example: a child reaped 150 ms after the fork gives an elapsed time of about 150 ms, late by
  // at most one 2 ms sleep.
  end.elapsed = std::chrono::steady_clock::now() - started_;
  reaped_ = true;
  // exitStatus stays -1 for a child ended by a signal.
  if (WIFEXITED(status)) end.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

std::string describe(const ChildEnd& end) {
  return "exit status " + std::to_string(end.exitStatus) + ", signal " + std::to_string(end.signal) +
         (end.timedOut ? ", killed after the timeout" : "") + ", after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(end.elapsed).count()) + " ms";
}

}  // namespace sayro::testing
