// One command line copied out of the pending input, followed by the spare
// bytes the JSON parser may read past the end of its input.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace sayro {

class PaddedLine {
 public:
  // Replaces the line with these bytes. The storage is reused and grows only
  // for a longer line than any before.
  void assign(const char* bytes, std::size_t count) {
    if (count > capacity_) {
      // Zeroed, so the spare bytes are never uninitialised memory.
      storage_ = std::make_unique<char[]>(count + simdjson::SIMDJSON_PADDING);
      capacity_ = count;
    }
    if (count != 0) std::memcpy(storage_.get(), bytes, count);
    size_ = count;
  }
  void assign(std::string_view bytes) { assign(bytes.data(), bytes.size()); }

  // Valid for size() bytes, followed by at least SIMDJSON_PADDING readable
  // bytes once anything was assigned.
  const char* data() const { return storage_ ? storage_.get() : kEmpty; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }

 private:
  static constexpr char kEmpty[simdjson::SIMDJSON_PADDING] = {};

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace sayro
