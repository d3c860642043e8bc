// Making sure descriptors 0, 1 and 2 are open before anything else is.
#pragma once

namespace runtime {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (0 for
// reading, 1 and 2 for writing), so that no descriptor opened later takes
// one of their numbers. Call it first thing in main, before any thread.
void openStandardDescriptors();

}  // namespace runtime
