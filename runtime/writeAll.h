// Writing a whole buffer to a descriptor across partial writes and EINTR.
#pragma once

#include <string_view>

namespace runtime {

// False when a write fails with anything but EINTR; the rest is then unwritten.
bool writeAll(int descriptor, std::string_view bytes);

}  // namespace runtime
