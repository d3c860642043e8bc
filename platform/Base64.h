// Strict base64 decoding: the standard alphabet, padding required, and no
// character skipped (a blank or a line break makes the text undecodable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The number of bytes the text decodes to, judged from its length and its
// padding alone; nothing when those already make it undecodable. The empty
// text decodes to zero bytes.
std::optional<std::size_t> base64DecodedLength(std::string_view text);

// Decodes into `out`, which has room for exactly base64DecodedLength(text)
// bytes; writes nothing beyond them. False when the text is not valid
// base64; `out` then holds unspecified bytes.
bool base64DecodeInto(std::string_view text, std::uint8_t* out);

// Whether the text decodes, without writing anything.
bool isValidBase64(std::string_view text);

// The decoded bytes, or nothing when the text is not valid base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace platform
