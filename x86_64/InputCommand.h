// One command line from the host, and its strict decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sayro {

struct InputCommand {
  std::string type;
  std::optional<std::int64_t> seq;
  std::optional<std::string> data;

  bool operator==(const InputCommand&) const = default;
};

enum class CodingKeys { type, seq, data };

std::string_view stringValue(CodingKeys key);
// Exact, case-sensitive match of the three key texts.
std::optional<CodingKeys> codingKeyFromString(std::string_view text);

}  // namespace sayro
