// The shipped speech backend: PocketSphinx with the models installed on the
// machine.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/SpeechBackend.h"

namespace platform::sphinx {

// Models from Debian's install folder.
std::unique_ptr<SpeechBackend> makeSphinxBackend();
// Models from another root laid out the same way (one folder per model).
std::unique_ptr<SpeechBackend> makeSphinxBackend(std::filesystem::path modelRoot);

}  // namespace platform::sphinx
