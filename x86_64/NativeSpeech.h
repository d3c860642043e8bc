// The driver: mode and language, availability, and the hand-off to the mode.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace sayro {

struct NativeSpeech {
  // Element 0 names the program. Never fails: every failure ends the process.
  static asio::awaitable<void> main(std::vector<std::string> arguments);
};

}  // namespace sayro
