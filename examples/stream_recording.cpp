// An example host: starts `sayro recognize en-US`, streams a recording to it
// in 100 ms chunks at the pace of speech, and prints the transcript as the
// "update" events reshape it, then the final text. Standard library and POSIX
// only.
//
//   stream_recording SAYRO RECORDING [--speed X | --unpaced] [--chunk-ms N]
//
// RECORDING is a WAV file (16 kHz, mono, 16-bit PCM) or headerless audio in
// that format. The exit status is sayro's.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

// The host accepts only this rate in a WAV header and uses it to size and pace chunks; at two
// bytes per sample, one second of audio is 32,000 bytes.
constexpr int kSampleRate = 16'000;

// ------------------------------------------------------------------ audio

std::uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t width) {
  // Assembles `width` bytes starting at `at`, least significant first: the bytes 0x80 0x3E with
  // width 2 give 0x3E80, which is 16,000. The caller must make sure that at + width lies within
  // `bytes`.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// The PCM bytes of a recording: a WAV file's data chunk after its format is
// checked, or the whole of a headerless file.
std::string readRecording(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Input too short for a RIFF header, or missing the RIFF or WAVE tag, is treated as headerless
  // PCM and returned whole.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return bytes;

  bool formatChecked = false;
  // Walks the chunks that follow the 12-byte RIFF header; each chunk has a 4-byte id, a 4-byte
  // little-endian size, then its body.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = littleEndian(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    // A chunk whose stated size runs past the end of the file ends the walk, except a data chunk,
    // which is cut to the bytes the file actually holds.
    if (body + size > bytes.size() && id != "data") break;
    if (id == "fmt ") {
      // The fields read below sit at offsets 0, 2, 4 and 14 of the fmt body, so a body shorter
      // than 16 bytes cannot hold them.
      if (size < 16) break;
      const auto encoding = littleEndian(bytes, body, 2);
      const auto channels = littleEndian(bytes, body + 2, 2);
      const auto rate = littleEndian(bytes, body + 4, 4);
      const auto bits = littleEndian(bytes, body + 14, 2);
      if (encoding != 1 || channels != 1 || rate != kSampleRate || bits != 16) {
        throw std::runtime_error(path + " is not 16 kHz mono 16-bit PCM");
      }
      formatChecked = true;
    } else if (id == "data") {
      // A data chunk that appears before any fmt chunk is refused, because its format has not been
      // checked.
      if (!formatChecked) break;
      std::string data = bytes.substr(body, std::min(size, bytes.size() - body));
      // Drops an odd trailing byte so only whole 16-bit samples are streamed: 1,001 bytes become
      // 1,000.
      data.resize(data.size() / 2 * 2);
      return data;
    }
    // For example, a 3-byte chunk whose header starts at 36 has its body at 44, so the next chunk
    // starts at 44 + 3 + 1 = 48.
    at = body + size + (size % 2);  // chunks are padded to even sizes
  }
  // Reached when the walk ends without finding a usable data chunk, including when no fmt chunk
  // came first.
  throw std::runtime_error(path + " is not a WAV file this host can read");
}

// Standard padded base64: each 3 input bytes become 4 characters, and a final group of one or two
// bytes ends in "==" or "=", so 4 bytes encode to 8 characters ending in "==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Rounds the length up to whole 3-byte groups: 4 bytes reserve 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into the low 24 bits, first byte highest; absent bytes stay zero,
    // and their characters are replaced by '=' below.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

// ------------------------------------------------------------------ JSON
// Just enough of a reader for sayro's event lines.

struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json>;

// Arrays and objects are held through shared_ptr so the recursive type can sit inside the variant;
// copying a Json therefore shares its container.
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>> value;

  // Yields nullptr when this value is not an object or lacks the key, so callers test the pointer
  // first, as readEvents does throughout.
  const Json* operator[](const std::string& key) const {
    const auto* object = std::get_if<std::shared_ptr<JsonObject>>(&value);
    if (!object) return nullptr;
    const auto found = (*object)->find(key);
    return found == (*object)->end() ? nullptr : &found->second;
  }
  // A value of any other type reads as an empty string rather than throwing; number() likewise
  // falls back to 0.0 and array() to nullptr.
  std::string text() const {
    const auto* string = std::get_if<std::string>(&value);
    return string ? *string : std::string();
  }
  double number() const {
    const auto* number = std::get_if<double>(&value);
    return number ? *number : 0.0;
  }
  const JsonArray* array() const {
    const auto* array = std::get_if<std::shared_ptr<JsonArray>>(&value);
    return array ? array->get() : nullptr;
  }
};

// Recursive-descent parser over a view of one line; the text must outlive the reader, at_ indexes
// the next unread character, and every malformed input throws through fail().
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // After one value, only blanks may remain, so "{} x" is rejected.
  Json document() {
    Json json = parseValue();
    skipBlanks();
    if (at_ != text_.size()) fail();
    return json;
  }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error("sayro wrote a line that is not JSON"); }
  void skipBlanks() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }
  // Skips blanks and returns the next character without consuming it; reaching the end here counts
  // as malformed input.
  char peek() {
    skipBlanks();
    if (at_ >= text_.size()) fail();
    return text_[at_];
  }
  void expect(char c) {
    if (peek() != c) fail();
    ++at_;
  }
  // Consumes `word` only on an exact match; substr stops at the end, so a shorter remainder simply
  // fails the comparison.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Chooses by the first non-blank character; anything that is not an object, array, string or
  // literal goes to from_chars as a number, so "-2.5e3" gives -2500.
  Json parseValue() {
    const char c = peek();
    if (c == '{') return parseObject();
    if (c == '[') return parseArray();
    if (c == '"') return Json{parseString()};
    if (literal("true")) return Json{true};
    if (literal("false")) return Json{false};
    if (literal("null")) return Json{nullptr};
    double number = 0;
    const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + text_.size(), number);
    if (error != std::errc()) fail();
    at_ = static_cast<std::size_t>(end - text_.data());
    return Json{number};
  }

  Json parseObject() {
    auto object = std::make_shared<JsonObject>();
    expect('{');
    if (peek() == '}') {
      ++at_;
      return Json{object};
    }
    for (;;) {
      // parseString does not skip blanks itself, so whitespace before a key is skipped here.
      skipBlanks();
      std::string key = parseString();
      expect(':');
      (*object)[key] = parseValue();
      if (peek() == '}') {
        ++at_;
        return Json{object};
      }
      expect(',');
    }
  }

  Json parseArray() {
    auto array = std::make_shared<JsonArray>();
    expect('[');
    if (peek() == ']') {
      ++at_;
      return Json{array};
    }
    for (;;) {
      array->push_back(parseValue());
      if (peek() == ']') {
        ++at_;
        return Json{array};
      }
      expect(',');
    }
  }

  unsigned hex4() {
    if (at_ + 4 > text_.size()) fail();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, value, 16);
    if (error != std::errc() || end != text_.data() + at_ + 4) fail();
    at_ += 4;
    return value;
  }

  // Encodes one code point in one to four UTF-8 bytes; for example, 0xE9 falls below 0x800 and
  // becomes 0xC3 0xA9.
  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string parseString() {
    if (at_ >= text_.size() || text_[at_] != '"') fail();
    ++at_;
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) fail();
      const char escape = text_[at_++];
      switch (escape) {
        case '"': case '\\': case '/': out += escape; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = hex4();
          if (code >= 0xD800 && code < 0xDC00 && literal("\\u")) {
            const unsigned low = hex4();
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default: fail();
      }
    }
    // Reaching the end of the text without a closing quote means the string was never terminated.
    if (at_ >= text_.size()) fail();
    ++at_;
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// ------------------------------------------------------------------ sayro

struct Options {
  std::string sayro;
  std::string recording;
  // Otherwise the pace is divided by this factor: at 2.0, audio is sent twice as fast as it would
  // be spoken.
  double speed = 1.0;  // 0: as fast as the pipe takes it
  int chunkMilliseconds = 100;
};

// The first two arguments are positional and the flags follow; a flag that lacks its value falls
// through to the unknown-option error, and stod or stoi throw on non-numeric values, which main
// reports.
Options parseOptions(int argc, char** argv) {
  if (argc < 3) throw std::runtime_error("usage: stream_recording SAYRO RECORDING [--speed X | --unpaced] [--chunk-ms N]");
  Options options{argv[1], argv[2]};
  for (int i = 3; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--unpaced") {
      options.speed = 0;
    } else if (flag == "--speed" && i + 1 < argc) {
      options.speed = std::stod(argv[++i]);
    } else if (flag == "--chunk-ms" && i + 1 < argc) {
      options.chunkMilliseconds = std::stoi(argv[++i]);
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  // The upper bound keeps each chunk at 64,000 bytes or fewer.
  if (options.speed < 0 || options.chunkMilliseconds < 1 || options.chunkMilliseconds > 2000) {
    throw std::runtime_error("the speed must not be negative and a chunk must last 1 to 2000 ms");
  }
  return options;
}

struct Child {
  pid_t pid = -1;
  int input = -1;   // sayro's standard input
  int output = -1;  // sayro's standard output
};

Child startSayro(const std::string& path) {
  int toChild[2];
  int fromChild[2];
  // Both pipes are close-on-exec so no stray ends reach sayro; the copies dup2 makes as
  // descriptors 0 and 1 do not carry that flag, so they survive execv.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    // sayro's argument list is fixed; if execv returns, the child exits with 127, which the host
    // then passes on as its own status.
    const char* arguments[] = {path.c_str(), "recognize", "en-US", nullptr};
    ::execv(path.c_str(), const_cast<char* const*>(arguments));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // The parent has closed the child's pipe ends, so the reader sees end of file once sayro exits,
  // and sayro sees end of input once the writer closes input.
  return Child{pid, toChild[1], fromChild[0]};
}

// Loops over partial writes; a zero-byte write or any error other than EINTR returns false,
// including EPIPE once sayro closes its input, since SIGPIPE is ignored.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;  // sayro has gone
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// What the reader tells the writer: sayro is ready, or has stopped listening.
class ReadySignal {
 public:
  // Only the first call decides the state: set(true) followed by set(false) at end of file leaves
  // it true.
  void set(bool ready) {
    std::lock_guard lock(mutex_);
    if (!state_) state_ = ready;
    changed_.notify_all();
  }
  // Blocks until set has been called at least once, then returns that first verdict.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_.has_value(); });
    return *state_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> state_;
};

// Audio is sent only after sayro reports ready; either way, input is closed at the end, which
// tells sayro no more is coming.
void streamAudio(const Child& child, const std::string& pcm, const Options& options, ReadySignal& ready) {
  if (ready.wait()) {
    // With 100 ms chunks this is 16,000 × 2 × 100 / 1000 = 3,200 bytes; the last chunk may be
    // shorter.
    const std::size_t chunkBytes = static_cast<std::size_t>(kSampleRate) * 2 * options.chunkMilliseconds / 1000;
    const auto started = std::chrono::steady_clock::now();
    std::int64_t seq = 0;
    bool open = true;
    for (std::size_t offset = 0; open && offset < pcm.size(); offset += chunkBytes, ++seq) {
      if (options.speed > 0) {
        // Chunk seq is due seq × chunk ms / speed after the start: at speed 2 with 100 ms chunks,
        // chunk 5 goes out at 250 ms. Sleeping until an absolute time keeps a slow write from
        // delaying later chunks.
        const auto due = std::chrono::duration<double, std::milli>(static_cast<double>(seq) * options.chunkMilliseconds / options.speed);
        std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
      }
      const auto chunk = std::string_view(pcm).substr(offset, chunkBytes);
      // Each chunk is sent as one JSON line, and a failed write stops the loop.
      open = writeAll(child.input, "{\"type\":\"audio\",\"seq\":" + std::to_string(seq) + ",\"data\":\"" + base64(chunk) + "\"}\n");
    }
    // The end message goes out only if every chunk was written.
    if (open) writeAll(child.input, "{\"type\":\"end\"}\n");
  }
  ::close(child.input);
}

// Applies one "update" to the host's list of segment texts.
void applyUpdate(const Json& event, std::vector<std::string>& segments) {
  // A missing field reads as -1 and a non-numeric one as 0; the negated test also rejects NaN,
  // because every comparison with NaN is false.
  const double startIndex = event["startIndex"] ? event["startIndex"]->number() : -1;
  const double deleteCount = event["deleteCount"] ? event["deleteCount"]->number() : -1;
  // With 3 segments, startIndex 1 and deleteCount 2 replace the last two, and startIndex 3 with
  // deleteCount 0 appends.
  if (!(startIndex >= 0 && deleteCount >= 0 && startIndex + deleteCount <= static_cast<double>(segments.size()))) {
    throw std::runtime_error("an update does not fit the transcript");
  }
  // The casts drop any fraction, so 1.7 is used as 1.
  const auto start = static_cast<std::size_t>(startIndex);
  const auto count = static_cast<std::size_t>(deleteCount);
  segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(start), segments.begin() + static_cast<std::ptrdiff_t>(start + count));
  std::vector<std::string> inserted;
  if (const auto* list = event["segments"] ? event["segments"]->array() : nullptr) {
    // A segment without text still takes its place as an empty string, so the number of inserted
    // entries matches the array's length.
    for (const auto& segment : *list) inserted.push_back(segment["text"] ? segment["text"]->text() : std::string());
  }
  segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(start), inserted.begin(), inserted.end());
}

// Reads sayro's events until it closes its output; prints as it goes.
void readEvents(const Child& child, ReadySignal& ready) {
  // `segments` mirrors sayro's transcript, and `pending` holds the bytes after the last complete
  // line.
  std::vector<std::string> segments;
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(child.output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    // Each complete line is parsed and then erased along with its newline, while a partial line
    // waits for the next read; a line that is not JSON throws and stops reading.
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
      const Json event = JsonReader(std::string_view(pending).substr(0, newline)).document();
      const std::string name = event["event"] ? event["event"]->text() : std::string();
      if (name == "ready") {
        ready.set(true);
      } else if (name == "update") {
        applyUpdate(event, segments);
        std::string text;
        for (const auto& segment : segments) text += segment;
        // std::endl flushes, so each state of the transcript appears as soon as it arrives.
        std::cout << "transcript: " << text << std::endl;
      } else if (name == "result") {
        const Json* transcript = event["transcript"];
        std::cout << "result: " << (transcript && (*transcript)["text"] ? (*transcript)["text"]->text() : "") << std::endl;
      } else if (name == "error") {
        std::cerr << "sayro failed: " << (event["code"] ? event["code"]->text() : "?") << " "
                  << (event["message"] ? event["message"]->text() : "") << std::endl;
        // Both error and availability release the writer with false; if sayro had already reported
        // ready, the call has no effect.
        ready.set(false);
      } else if (name == "availability") {
        std::cerr << "sayro cannot recognize en-US: " << (event["state"] ? event["state"]->text() : "?") << std::endl;
        ready.set(false);
      }
    }
  }
  // At end of file or on a read error, this releases the writer in case no event ever did.
  ready.set(false);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parseOptions(argc, argv);
    const std::string pcm = readRecording(options.recording);
    ::signal(SIGPIPE, SIG_IGN);  // sayro may end before it has read everything
    // SIGPIPE is already ignored at this point, so writes to an exited sayro fail with an error
    // instead of killing the host.
    const Child child = startSayro(options.sayro);
    ReadySignal ready;
    // The writer runs on its own thread while this thread reads events; both threads use these
    // locals, so each path joins the writer before leaving the scope.
    std::thread writer([&] { streamAudio(child, pcm, options, ready); });
    try {
      readEvents(child, ready);
    } catch (...) {
      // A writer still waiting for ready would otherwise block the join forever; the exception is
      // then rethrown to the outer handler.
      ready.set(false);
      writer.join();
      throw;
    }
    writer.join();
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  } catch (const std::exception& error) {
    std::cerr << "stream_recording: " << error.what() << std::endl;
    // The host's own failures, including bad options, exit with 2.
    return 2;
  }
}
