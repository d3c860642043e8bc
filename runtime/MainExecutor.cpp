#include "runtime/MainExecutor.h"

#include <asio/executor_work_guard.hpp>
#include <unistd.h>

namespace runtime {

asio::io_context& mainContext() {
  // Never destroyed: detached threads may still post to it while the
  // process winds down.
  static auto* context = new asio::io_context{1};
  return *context;
}

void serviceForever() {
  auto guard = asio::make_work_guard(mainContext());
  for (;;) {
    mainContext().run();
    mainContext().restart();
  }
}

}  // namespace runtime
