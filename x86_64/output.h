// The one writer of event lines on standard output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace sayro {

class FieldValue;
// Sorted by key, byte by byte: the order the line format asks for.
using Fields = std::map<std::string, FieldValue, std::less<>>;

class FieldValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, bool, std::vector<Fields>, Fields>;

  FieldValue(const char* text) : value_(std::string(text)) {}
  FieldValue(std::string text) : value_(std::move(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  FieldValue(bool flag) : value_(flag) {}
  template <class Integer, std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, int> = 0>
  FieldValue(Integer number) : value_(static_cast<std::int64_t>(number)) {}
  FieldValue(std::vector<Fields> list) : value_(std::move(list)) {}
  FieldValue(Fields object) : value_(std::move(object)) {}

  const Storage& storage() const { return value_; }
  bool operator==(const FieldValue&) const = default;

 private:
  Storage value_;
};

// The event line without its line feed, or nothing when a string is not
// valid UTF-8.
std::optional<std::string> serializeEvent(std::string_view event, Fields fields = {});

// Writes one whole event line to descriptor 1; nothing when serialization
// fails. Safe from any thread; lines never interleave. A write that fails
// (EINTR and EAGAIN only wait) ends the process at once with status 1.
void output(std::string_view event, Fields fields = {});

// Writes the event line and ends the process with the status while still
// holding the line lock, so no other line can follow it; the status stands
// even when the line cannot be written.
[[noreturn]] void outputAndExit(std::string_view event, Fields fields, int status);

// Ends the process with the status under the same lock, so the exit never
// falls between another thread's last line and that thread's own exit.
[[noreturn]] void exitProcess(int status);

}  // namespace sayro
