#include "runtime/MainExecutor.h"

#include <asio/executor_work_guard.hpp>
#include <unistd.h>

namespace runtime {

asio::io_context& mainContext() {
  static asio::io_context context{1};
  return context;
}

void serviceForever() {
  auto guard = asio::make_work_guard(mainContext());
  for (;;) {
    mainContext().run();
    mainContext().restart();
  }
}

}  // namespace runtime
