// The driver: mode and language, availability, and the hand-off to the mode.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sayro {

// The watchdog's limit for a mode: 600 s "prepare", 150 s "recognize", 15 s
// for "probe" and for any other text.
std::chrono::seconds timeLimit(std::string_view mode);

struct NativeSpeech {
  // Element 0 names the program. Never fails: every failure ends the process.
  static asio::awaitable<void> main(std::vector<std::string> arguments);
};

}  // namespace sayro
