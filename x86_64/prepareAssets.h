// Asset preparation for the "prepare" mode.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "platform/Locale.h"
#include "platform/Speech.h"

namespace sayro {

// Returns after writing the ready "availability" event; throws otherwise.
asio::awaitable<void> prepareAssets(std::shared_ptr<platform::SpeechTranscriber> transcriber,
                                    const platform::Locale& locale);

}  // namespace sayro
