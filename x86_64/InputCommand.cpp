// The command record's JSON keys.
#include "x86_64/InputCommand.h"

namespace sayro {

// Gives each key its JSON member name; codingKeyFromString finds a key by comparing the text with
// each of these names, so the two always agree.
std::string_view stringValue(CodingKeys key) {
  switch (key) {
    case CodingKeys::type:
      return "type";
    case CodingKeys::seq:
      return "seq";
    case CodingKeys::data:
      return "data";
  }
  // Reached only for a value outside the three named enumerators.
  return {};
}

std::optional<CodingKeys> codingKeyFromString(std::string_view text) {
  for (CodingKeys key : {CodingKeys::type, CodingKeys::seq, CodingKeys::data}) {
    if (text == stringValue(key)) return key;
  }
  return std::nullopt;
}

}  // namespace sayro
