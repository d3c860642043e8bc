// Writing a whole buffer to a descriptor across partial writes, EINTR and a
// non-blocking descriptor that is full for a while.
#pragma once

#include <string_view>

namespace runtime {

// Waits for room when the descriptor is non-blocking and full. False when a
// write fails otherwise; the rest is then unwritten.
bool writeAll(int descriptor, std::string_view bytes);

}  // namespace runtime
