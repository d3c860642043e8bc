// A way for a backend whose engine may end the process by itself to have that
// failure reported like any other, instead of the process vanishing.
#pragma once

#include "platform/Error.h"

namespace platform {

// The handler reports the error and ends the process; it may be called on any
// thread, from within the process's exit.
using FatalFailureHandler = void (*)(const Error& error);

void setFatalFailureHandler(FatalFailureHandler handler);

// For backends. Does nothing when no handler is installed.
void reportFatalFailure(const Error& error);

}  // namespace platform
