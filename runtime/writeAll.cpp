// Whole-buffer writes: a host may hand over a non-blocking pipe (the flag is
// shared with it), so EAGAIN means the reader is behind, not that it is gone.
#include "runtime/writeAll.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/waitReady.h"

namespace runtime {

bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(descriptor, POLLOUT)) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace runtime
