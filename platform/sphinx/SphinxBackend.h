// The shipped speech backend: PocketSphinx with the models installed on the
// machine.
#pragma once

#include <memory>

#include "platform/SpeechBackend.h"

namespace platform::sphinx {

std::unique_ptr<SpeechBackend> makeSphinxBackend();

}  // namespace platform::sphinx
