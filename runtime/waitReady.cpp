// poll() on one descriptor, across signals.
#include "runtime/waitReady.h"

#include <poll.h>

#include <cerrno>

namespace runtime {

bool waitReady(int descriptor, short events) {
  pollfd fd{descriptor, events, 0};
  for (;;) {
    const int ready = ::poll(&fd, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace runtime
