// Writing and reading the scripted backend's journal lines.
#include "tests/support/Journal.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sayro::testing {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Accepts only lowercase digits, matching kHex, so a journal written with uppercase digits fails
// to parse.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::invalid_argument("journal: bad hex digit");
}

template <class Number>
Number parseNumber(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("journal: bad number " + std::string(text));
  }
  return value;
}

// Splits off the text before the first space; the rest stays in `text`.
std::string_view nextField(std::string_view& text) {
  // With no space, the whole text becomes the field and text becomes empty; an empty text yields
  // an empty field.
  auto space = text.find(' ');
  std::string_view field = text.substr(0, space);
  text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  return field;
}

// rest holds "<frameLength> <start|none> <hex>" as journalInputLine writes it; a start of "3/1000"
// gives value 3 and timescale 1000.
ReceivedInput parseInput(std::string_view rest) {
  ReceivedInput input;
  input.frameLength = parseNumber<std::uint32_t>(nextField(rest));
  std::string_view start = nextField(rest);
  if (start != "none") {
    auto slash = start.find('/');
    if (slash == std::string_view::npos) throw std::invalid_argument("journal: bad start time");
    input.startTime = platform::CMTime{parseNumber<std::int64_t>(start.substr(0, slash)),
                                       parseNumber<std::int32_t>(start.substr(slash + 1))};
  }
  std::string_view hex = rest;
  // Each sample is four hex digits, low byte first: "feff" reads low 0xfe and high 0xff, giving
  // 0xfffe, which is -2.
  if (hex.size() % 4 != 0) throw std::invalid_argument("journal: samples are not whole");
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    unsigned low = static_cast<unsigned>(hexDigit(hex[i]) << 4 | hexDigit(hex[i + 1]));
    unsigned high = static_cast<unsigned>(hexDigit(hex[i + 2]) << 4 | hexDigit(hex[i + 3]));
    input.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low)));
  }
  return input;
}

}  // namespace

bool ReceivedInput::operator==(const ReceivedInput& other) const {
  if (frameLength != other.frameLength || samples != other.samples) return false;
  if (startTime.has_value() != other.startTime.has_value()) return false;
  // Two absent start times compare equal; present ones compare value and timescale field by field.
  return !startTime ||
         (startTime->value == other.startTime->value && startTime->timescale == other.startTime->timescale);
}

std::vector<std::string> Journal::callNames() const {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.name);
  return names;
}

// The first call with that name wins; later calls with the same name are not looked at.
std::optional<std::string> Journal::detailOf(std::string_view name) const {
  for (const auto& call : calls) {
    if (call.name == name) return call.detail;
  }
  return std::nullopt;
}

Journal parseJournal(std::string_view text) {
  Journal journal;
  // Every line must end in a newline, so text cut off mid-line throws, and empty text yields an
  // empty journal; lines keeps every line, while calls and inputs keep only their own kind.
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) throw std::invalid_argument("journal: unfinished line");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    journal.lines.emplace_back(line);
    std::string_view rest = line;
    std::string_view kind = nextField(rest);
    if (kind == "call") {
      // A call line without detail leaves rest empty, matching journalCallLine, which then omits
      // the space.
      std::string_view name = nextField(rest);
      journal.calls.push_back({std::string(name), std::string(rest)});
    } else if (kind == "input") {
      journal.inputs.push_back(parseInput(rest));
    } else {
      throw std::invalid_argument("journal: unknown line " + std::string(line));
    }
  }
  return journal;
}

std::string quotedForJournal(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Quotes, backslashes and control bytes become \xHH, so a newline becomes \x0a and the result
    // never splits a journal line; bytes 0x80 and up pass through unchanged.
    if (c == '"' || c == '\\' || byte < 0x20) {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string journalCallLine(std::string_view name, std::string_view detail) {
  std::string line = "call ";
  line += name;
  if (!detail.empty()) {
    line += ' ';
    line += detail;
  }
  line += '\n';
  return line;
}

std::string journalInputLine(const ReceivedInput& input) {
  std::string line = "input " + std::to_string(input.frameLength) + ' ';
  if (input.startTime) {
    line += std::to_string(input.startTime->value) + '/' + std::to_string(input.startTime->timescale);
  } else {
    line += "none";
  }
  line += ' ';
  for (std::int16_t sample : input.samples) {
    auto bits = static_cast<unsigned>(static_cast<std::uint16_t>(sample));
    // The low byte goes first, in the order parseInput reads: -2 is 0xfffe and comes out as
    // "feff".
    for (unsigned byte : {bits & 0xFFu, bits >> 8u}) {
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    }
  }
  line += '\n';
  return line;
}

}  // namespace sayro::testing
