/*
 * Each body runs on a detached thread that co-owns its flag, so the flag outlives whichever of
 * task or thread ends first.
 */
#include "runtime/DetachedTask.h"

#include <thread>

namespace runtime {

DetachedTask DetachedTask::start(std::function<void(const CancellationFlag&)> body) {
  DetachedTask task;
  task.flag_ = std::make_shared<CancellationFlag>();
  std::thread([flag = task.flag_, body = std::move(body)] { body(*flag); }).detach();
  return task;
}

void DetachedTask::cancel() {
  if (flag_) flag_->cancel();
}

}  // namespace runtime
