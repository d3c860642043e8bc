/*
 * Builds the cancellation flag on a nonblocking eventfd and the sleep on a one-shot timerfd on
 * CLOCK_BOOTTIME, polled together with that eventfd. cancel() only adds to the eventfd counter and
 * nothing reads it back, so once set the descriptor stays readable for isCancelled() and for every
 * later sleep.
 */
#include "runtime/ContinuousClock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace runtime {

namespace {

[[noreturn]] void throwErrno(int error) { throw std::system_error(error, std::generic_category()); }

// Closes the timer descriptor on every way out of sleepContinuous, including each throw.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

CancellationFlag::CancellationFlag() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancellationFlag::~CancellationFlag() {
  if (eventFd_ >= 0) ::close(eventFd_);
}

void CancellationFlag::cancel() {
  const std::uint64_t one = 1;
  // The counter only grows; a failed write would mean it is already huge.
  [[maybe_unused]] auto written = ::write(eventFd_, &one, sizeof one);
}

bool CancellationFlag::isCancelled() const {
  pollfd fd{eventFd_, POLLIN, 0};
  // A zero timeout makes this a check that never waits, and polling leaves the counter as it is.
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

void sleepContinuous(std::chrono::seconds duration, const CancellationFlag& cancellation) {
  if (cancellation.wakeDescriptor() < 0) throwErrno(EBADF);
  Descriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
  if (timer.get() < 0) throwErrno(errno);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(duration.count());
  if (duration.count() <= 0) spec.it_value.tv_nsec = 1;  // zero would disarm the timer
  if (::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0) throwErrno(errno);

  pollfd fds[2] = {{timer.get(), POLLIN, 0}, {cancellation.wakeDescriptor(), POLLIN, 0}};
  for (;;) {
    // A timeout of -1 waits with no limit, and a poll interrupted by a signal is simply restarted.
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno);
    }
    // Cancellation is checked before the timer, so when both are ready at once the sleep throws
    // ECANCELED rather than returning.
    if (fds[1].revents & POLLIN) throwErrno(ECANCELED);
    if (fds[0].revents & POLLIN) return;
  }
}

}  // namespace runtime
