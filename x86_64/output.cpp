// The event writer: the exact line format (compact, sorted keys, "/" and
// control characters escaped, UTF-8 raw) and whole-line writes to fd 1.
#include "x86_64/output.h"

#include "runtime/writeAll.h"

#include <unicode/utf8.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace sayro {

namespace {

constexpr int kFailedWriteStatus = 1;

// Everything a line needs stays usable inside exit(), where the engine's exit
// hook writes its error line after static objects may have been destroyed:
// no lazily built statics and no library singletons on the way to the write.

// One lock for every line and for every exit, process-wide; constant-
// initialised and never destroyed.
constinit std::mutex lineLock;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// ICU's macro is header-only: it needs no state of the library.
bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  for (std::size_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

class Serializer {
 public:
  bool failed() const { return failed_; }
  std::string take() { return std::move(text_); }

  void object(const Fields& fields) {
    text_ += '{';
    bool first = true;
    for (const auto& [key, value] : fields) {
      if (!first) text_ += ',';
      first = false;
      string(key);
      text_ += ':';
      this->value(value);
    }
    text_ += '}';
  }

 private:
  void value(const FieldValue& field) {
    std::visit([this](const auto& held) { write(held); }, field.storage());
  }

  void write(const std::string& text) { string(text); }
  void write(std::int64_t number) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text_.append(digits, end);
  }
  void write(bool flag) { text_ += flag ? "true" : "false"; }
  void write(const std::vector<Fields>& list) {
    text_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) text_ += ',';
      object(list[i]);
    }
    text_ += ']';
  }
  void write(const Fields& nested) { object(nested); }

  void string(std::string_view text) {
    if (!isValidUtf8(text)) failed_ = true;
    static constexpr char kHex[] = "0123456789abcdef";
    text_ += '"';
    for (char c : text) {
      switch (c) {
        case '"': text_ += "\\\""; break;
        case '\\': text_ += "\\\\"; break;
        case '/': text_ += "\\/"; break;
        case '\n': text_ += "\\n"; break;
        case '\r': text_ += "\\r"; break;
        case '\t': text_ += "\\t"; break;
        case '\b': text_ += "\\b"; break;
        case '\f': text_ += "\\f"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            text_ += "\\u00";
            text_ += kHex[static_cast<unsigned char>(c) >> 4];
            text_ += kHex[static_cast<unsigned char>(c) & 0xF];
          } else {
            text_ += c;
          }
      }
    }
    text_ += '"';
  }

  std::string text_;
  bool failed_ = false;
};

// The caller holds the line lock. A line that cannot be written leaves the
// host without the run's events, so the run ends there, a failure; a host
// that closed its end gets SIGPIPE's default before this.
void writeWhole(const std::string& bytes) {
  if (!runtime::writeAll(STDOUT_FILENO, bytes)) ::_exit(kFailedWriteStatus);
}

std::optional<std::string> line(std::string_view event, Fields fields) {
  auto text = serializeEvent(event, std::move(fields));
  if (text) *text += '\n';
  return text;
}

}  // namespace

std::optional<std::string> serializeEvent(std::string_view event, Fields fields) {
  fields.insert_or_assign(std::string("event"), FieldValue(event));
  Serializer serializer;
  serializer.object(fields);
  if (serializer.failed()) return std::nullopt;
  return serializer.take();
}

void output(std::string_view event, Fields fields) {
  auto text = line(event, std::move(fields));
  if (!text) return;
  std::lock_guard lock(lineLock);
  writeWhole(*text);
}

void outputAndExit(std::string_view event, Fields fields, int status) {
  auto text = line(event, std::move(fields));
  lineLock.lock();
  // The process ends either way; its status still says why.
  if (text) runtime::writeAll(STDOUT_FILENO, *text);
  ::_exit(status);
}

void exitProcess(int status) {
  lineLock.lock();
  ::_exit(status);
}

}  // namespace sayro
