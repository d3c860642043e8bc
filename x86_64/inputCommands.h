// The standard-input command reader.
#pragma once

#include <unistd.h>

#include "runtime/Stream.h"
#include "x86_64/InputCommand.h"

namespace sayro {

// Makes the command stream and starts its reader on a thread of its own;
// returns at once. The stream ends after "end" or "cancel", or with an error.
runtime::StreamConsumer<InputCommand> inputCommands(int descriptor = STDIN_FILENO);

}  // namespace sayro
