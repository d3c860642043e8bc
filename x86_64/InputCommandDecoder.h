// Strict decoding of one command line into an InputCommand, with its own
// error domain and codes.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "x86_64/InputCommand.h"
#include "x86_64/PaddedLine.h"

namespace sayro {

inline constexpr std::string_view kInputCommandDecoderDomain = "x86_64.InputCommandDecoder";

// The codes of the decoder's platform::Error, checked in this order.
enum class InputCommandDecodingFailure : std::int64_t {
  notJSON = 1,         // not one valid JSON text in UTF-8 (empty and blank lines included)
  notAnObject = 2,     // valid JSON, but not an object
  typeMissing = 3,     // no "type" member
  typeNotString = 4,   // "type" is null or not a string
  seqNotInteger = 5,   // "seq" is neither null nor an integer literal in the signed 64-bit range
  dataNotString = 6,   // "data" is neither null nor a string
};

// One decoder per reader: its parser and buffers are reused for every line.
// Not for use from two threads at once.
class InputCommandDecoder {
 public:
  // Decodes a line already in a padded buffer, without copying it again.
  // Throws platform::Error with kInputCommandDecoderDomain.
  InputCommand decode(const PaddedLine& line);
  // Copies the line once into the decoder's own padded buffer first.
  InputCommand decode(std::string_view line);

 private:
  InputCommand fromDocument(simdjson::dom::element root) const;

  simdjson::dom::parser parser_;
  PaddedLine copy_;
  // The rare second attempt after the parser refused a number's magnitude.
  std::string rewritten_;
  PaddedLine rewrittenLine_;
};

}  // namespace sayro
