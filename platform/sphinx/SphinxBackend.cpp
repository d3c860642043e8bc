// Placeholder until the backend is written.
#include "platform/sphinx/SphinxBackend.h"

namespace platform::sphinx {

std::unique_ptr<SpeechBackend> makeSphinxBackend() { return nullptr; }

}  // namespace platform::sphinx
