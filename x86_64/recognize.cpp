#include "x86_64/recognize.h"

#include "x86_64/ProbeError.h"

namespace sayro {

asio::awaitable<void> recognize(std::shared_ptr<platform::SpeechTranscriber>, std::string) {
  // Placeholder until the run is built.
  throw ProbeError::unavailable;
  co_return;
}

}  // namespace sayro
