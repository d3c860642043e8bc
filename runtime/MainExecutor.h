// The main executor: one io_context serviced on the process's main thread.
#pragma once

#include <asio/io_context.hpp>

namespace runtime {

// The process-wide main executor. Everything bound to it runs on the thread
// that calls serviceForever() (or, in tests, io_context::run()).
asio::io_context& mainContext();

// Gives the calling thread to the main executor for good. Never returns.
[[noreturn]] void serviceForever();

}  // namespace runtime
