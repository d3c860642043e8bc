// A closed standard descriptor would otherwise be taken by the next open()
// (an eventfd, a model file), and reads or writes meant for the host would
// go there.
#include "runtime/standardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace runtime {

void openStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    // The lower numbers are open by now, so this one is normally the lowest
    // free; move it if not.
    if (opened < 0 || opened == descriptor) continue;
    ::dup2(opened, descriptor);
    ::close(opened);
  }
}

}  // namespace runtime
