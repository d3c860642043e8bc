// The child-process harness: fork, pipes on descriptors 0 to 3, one poll loop
// that feeds standard input and drains the outputs, and a kill after the
// timeout so a child that never ends cannot hang the tests.
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "tests/support/Journal.h"
#include "tests/support/ScopedSignalAction.h"

namespace sayro::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

struct Pipe {
  int read = -1;
  int write = -1;
};

// Both ends are close-on-exec, so a child that executes another program keeps only what dup2
// places on 0 to 3, since dup2 clears that flag.
Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  return {fds[0], fds[1]};
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the child: puts the given descriptors on 0, 1, 2, 3 and closes the rest
// of the pipes. Only async-signal-safe calls.
void arrangeChildDescriptors(const int (&targets)[4], Pipe* pipes, int pipeCount) {
  // Each target is first copied to 10 or above: if 0 to 3 were free when the pipes were made, a
  // pipe end is itself numbered 0 to 3, and placing ends in order directly could overwrite one
  // before it is moved.
  int moved[4];
  for (int i = 0; i < 4; ++i) {
    moved[i] = ::fcntl(targets[i], F_DUPFD_CLOEXEC, 10);
    if (moved[i] < 0) ::_exit(kBodyReturnedStatus);
  }
  // The input's write end is closed here too; the child's copy of it would otherwise keep the
  // child's own standard input from ever reaching end of file.
  for (int i = 0; i < pipeCount; ++i) {
    ::close(pipes[i].read);
    ::close(pipes[i].write);
  }
  for (int i = 0; i < 4; ++i) {
    if (::dup2(moved[i], i) < 0) ::_exit(kBodyReturnedStatus);
    ::close(moved[i]);
  }
}

}  // namespace

ChildOutcome runInChild(const std::function<void()>& body, const ChildInput& input) {
  Pipe pipes[4] = {makePipe(), makePipe(), makePipe(), makePipe()};
  Pipe& in = pipes[0];
  const int childEnds[4] = {pipes[0].read, pipes[1].write, pipes[2].write, pipes[3].write};

  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    arrangeChildDescriptors(childEnds, pipes, 4);
    // A throwing body is caught so the child never unwinds into the caller's code after the fork;
    // it ends with kBodyReturnedStatus like a body that returned.
    try {
      body();
    } catch (...) {
    }
    ::_exit(kBodyReturnedStatus);
  }

  ChildOutcome outcome;
  SigpipeIgnored sigpipeIgnored;
  // The parent drops the child's ends; its own copies of the output write ends would otherwise
  // keep reads from ever returning 0, and the loop below would never end.
  closeIfOpen(in.read);
  for (int i = 1; i < 4; ++i) closeIfOpen(pipes[i].write);
  ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);

  struct Reader {
    int fd;
    std::string* sink;
  };
  Reader readers[3] = {{pipes[1].read, &outcome.standardOutput},
                       {pipes[2].read, &outcome.standardError},
                       {pipes[3].read, &outcome.journal}};
  // The input write end is non-blocking, so a full pipe makes write return EAGAIN instead of
  // stalling the loop while the child waits for its outputs to be drained.
  std::size_t written = 0;
  bool writing = true;
  auto finishWriting = [&] {
    writing = false;
    if (input.closeAfterWriting) closeIfOpen(in.write);
  };
  if (input.bytes.empty()) finishWriting();

  const auto deadline = std::chrono::steady_clock::now() + input.timeout;
  bool killed = false;
  // The loop ends only when all three outputs have reached end of file or failed, not when the
  // child exits; the polled set is rebuilt each pass because closed readers drop out.
  for (;;) {
    pollfd fds[4];
    Reader* polled[4] = {};
    nfds_t count = 0;
    for (auto& reader : readers) {
      if (reader.fd < 0) continue;
      polled[count] = &reader;
      fds[count++] = {reader.fd, POLLIN, 0};
    }
    if (count == 0) break;
    const nfds_t writerIndex = count;
    if (writing) fds[count++] = {in.write, POLLOUT, 0};

    // Example: with a 60 s timeout and 59.4 s gone, poll waits 600 ms, and past the deadline the
    // negative rest clamps to 0; after the kill, poll waits without limit for the outputs to
    // close.
    int waitMs = -1;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    int ready = ::poll(fds, count, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // Reachable only before the kill, because afterwards poll has no timeout, so SIGKILL is sent
    // once.
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      outcome.timedOut = true;
      continue;
    }
    if (writing && fds[writerIndex].revents != 0) {
      // Partial writes advance written: 100000 bytes into a pipe that takes 65536 leave 34464 for
      // later passes.
      ssize_t n = ::write(in.write, input.bytes.data() + written, input.bytes.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that closed its standard input takes no more.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.bytes.size()) finishWriting();
    }
    for (nfds_t i = 0; i < writerIndex; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(polled[i]->fd, buffer, sizeof buffer);
      if (n > 0) {
        polled[i]->sink->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeIfOpen(polled[i]->fd);
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  closeIfOpen(in.write);
  // A child ended by a signal keeps exitStatus at -1 and sets signal instead.
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

std::string describe(const ChildOutcome& outcome) {
  return "exit status " + std::to_string(outcome.exitStatus) + ", signal " + std::to_string(outcome.signal) +
         (outcome.timedOut ? ", killed after the timeout" : "") + "\nstdout:\n" + outcome.standardOutput +
         "\nstderr:\n" + outcome.standardError + "\njournal:\n" + outcome.journal;
}

}  // namespace sayro::testing
