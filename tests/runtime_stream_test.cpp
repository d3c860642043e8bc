// The bounded stream: capacity, order, finishing, errors and threads.
#include <gtest/gtest.h>

#include "runtime/Stream.h"

TEST(StreamTest, Placeholder) { SUCCEED(); }
