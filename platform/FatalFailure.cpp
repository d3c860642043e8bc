/*
 * Keeps one process-wide handler in an atomic, so installing and reporting may happen on different
 * threads.
 */
#include "platform/FatalFailure.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<FatalFailureHandler> installedHandler{nullptr};
}  // namespace

void setFatalFailureHandler(FatalFailureHandler handler) { installedHandler.store(handler); }

void reportFatalFailure(const Error& error) {
  if (auto handler = installedHandler.load()) handler(error);
}

}  // namespace platform
