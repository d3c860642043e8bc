// Decoding one command line: parse, then read "type", "seq" and "data" by
// exact key, in that order, the first failure being the line's error.
#include "x86_64/InputCommandDecoder.h"

#include <charconv>
#include <optional>

#include "platform/Error.h"

namespace sayro {
namespace {

[[noreturn]] void fail(InputCommandDecodingFailure failure) {
  const char* description = "";
  switch (failure) {
    case InputCommandDecodingFailure::notJSON:
      description = "The command line is not valid JSON.";
      break;
    case InputCommandDecodingFailure::notAnObject:
      description = "The command line is not a JSON object.";
      break;
    case InputCommandDecodingFailure::typeMissing:
      description = "The command has no \"type\".";
      break;
    case InputCommandDecodingFailure::typeNotString:
      description = "The command's \"type\" is not a string.";
      break;
    case InputCommandDecodingFailure::seqNotInteger:
      description = "The command's \"seq\" is not a signed 64-bit integer.";
      break;
    case InputCommandDecodingFailure::dataNotString:
      description = "The command's \"data\" is not a string.";
      break;
  }
  throw platform::Error(std::string(kInputCommandDecoderDomain), static_cast<std::int64_t>(failure), description);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isJsonNumber(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && isDigit(token[i])) ++i;
    return i > start;
  };
  if (i < n && token[i] == '-') ++i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

bool isInt64Literal(std::string_view token) {
  if (token.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  return error == std::errc() && end == token.data() + token.size();
}

// The parser refuses numbers it cannot hold (integers beyond 64 bits,
// magnitudes beyond a double) although they are valid JSON. Such a number
// can never be a valid "seq", and anywhere else it is ignored, so it is
// replaced by a number that is equally no integer. False when a number is
// malformed, which leaves the line invalid JSON.
bool replaceNumbersBeyondRange(std::string_view line, std::string& out) {
  out.clear();
  out.reserve(line.size());
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      j = j < n ? j + 1 : n;
      out.append(line.substr(i, j - i));
      i = j;
    } else if (c == '-' || isDigit(c)) {
      std::size_t j = i;
      while (j < n && (isDigit(line[j]) || line[j] == '-' || line[j] == '+' || line[j] == '.' || line[j] == 'e' ||
                       line[j] == 'E')) {
        ++j;
      }
      const std::string_view token = line.substr(i, j - i);
      if (!isJsonNumber(token)) return false;
      out.append(isInt64Literal(token) ? token : std::string_view("0.5"));
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return true;
}

}  // namespace

InputCommand InputCommandDecoder::decode(std::string_view line) {
  copy_.assign(line);
  return decode(copy_);
}

InputCommand InputCommandDecoder::decode(const PaddedLine& line) {
  simdjson::dom::element root;
  auto error = parser_.parse(line.data(), line.size(), false).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    if (!replaceNumbersBeyondRange(line.view(), rewritten_)) fail(InputCommandDecodingFailure::notJSON);
    rewrittenLine_.assign(rewritten_);
    error = parser_.parse(rewrittenLine_.data(), rewrittenLine_.size(), false).get(root);
  }
  if (error) fail(InputCommandDecodingFailure::notJSON);
  return fromDocument(root);
}

InputCommand InputCommandDecoder::fromDocument(simdjson::dom::element root) const {
  simdjson::dom::object object;
  if (root.get(object)) fail(InputCommandDecodingFailure::notAnObject);

  // A name given twice: the later member counts, as in a dictionary.
  std::optional<simdjson::dom::element> type, seq, data;
  for (const auto field : object) {
    const auto key = codingKeyFromString(field.key);
    if (!key) continue;
    switch (*key) {
      case CodingKeys::type:
        type = field.value;
        break;
      case CodingKeys::seq:
        seq = field.value;
        break;
      case CodingKeys::data:
        data = field.value;
        break;
    }
  }

  InputCommand command;
  if (!type) fail(InputCommandDecodingFailure::typeMissing);
  std::string_view typeText;
  if (type->get(typeText)) fail(InputCommandDecodingFailure::typeNotString);
  command.type.assign(typeText);

  // Only integer literals: a fraction or an exponent is refused even when
  // the value is integral, since a double cannot hold every 64-bit value.
  if (seq && !seq->is_null()) {
    if (seq->type() != simdjson::dom::element_type::INT64) fail(InputCommandDecodingFailure::seqNotInteger);
    command.seq = seq->get_int64().value_unsafe();
  }

  if (data && !data->is_null()) {
    std::string_view dataText;
    if (data->get(dataText)) fail(InputCommandDecodingFailure::dataNotString);
    command.data.emplace(dataText);
  }
  return command;
}

}  // namespace sayro
