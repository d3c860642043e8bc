// One recognition run: set-up, the command loop, the final result and the
// teardown.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "platform/Speech.h"

namespace sayro {

// Returns after writing "result"; throws the first error met, after the
// teardown the point of failure calls for.
asio::awaitable<void> recognize(std::shared_ptr<platform::SpeechTranscriber> transcriber, std::string language);

}  // namespace sayro
