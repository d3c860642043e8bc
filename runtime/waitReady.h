// Waiting until a non-blocking descriptor can be read or written again.
#pragma once

namespace runtime {

// Blocks in poll() until the descriptor reports any of `events` (POLLIN,
// POLLOUT) or a hang-up or error, retrying on EINTR. False only when poll
// itself fails; the caller's next read or write tells what the descriptor
// holds.
bool waitReady(int descriptor, short events);

}  // namespace runtime
