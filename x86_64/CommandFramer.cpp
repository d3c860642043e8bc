// Pending input and line cutting for the command reader.
#include "x86_64/CommandFramer.h"

#include <algorithm>
#include <cstring>

namespace sayro {

bool CommandFramer::append(const char* bytes, std::size_t count) {
  if (front_ != 0) {
    const std::size_t rest = pendingSize();
    if (rest != 0) std::memmove(bytes_.data(), bytes_.data() + front_, rest);
    bytes_.resize(rest);
    scanned_ -= front_;
    front_ = 0;
  }
  const std::size_t needed = bytes_.size() + count;
  if (needed > bytes_.capacity()) {
    // Doubling, but never past what one accepted pending input and one read
    // need, unless a caller appends more than a read at once.
    bytes_.reserve(std::max(needed, std::min(2 * bytes_.capacity(), kPendingLimit + kReadSize)));
  }
  bytes_.insert(bytes_.end(), bytes, bytes + count);
  return pendingSize() <= kPendingLimit;
}

bool CommandFramer::nextLine(PaddedLine& line) {
  const char* begin = bytes_.data() + front_;
  const char* searchFrom = bytes_.data() + scanned_;
  const char* end = bytes_.data() + bytes_.size();
  const auto* feed = searchFrom == end ? nullptr
                                       : static_cast<const char*>(
                                             std::memchr(searchFrom, '\n', static_cast<std::size_t>(end - searchFrom)));
  if (feed == nullptr) {
    scanned_ = bytes_.size();
    return false;
  }
  line.assign(begin, static_cast<std::size_t>(feed - begin));
  front_ = static_cast<std::size_t>(feed - bytes_.data()) + 1;
  scanned_ = front_;
  return true;
}

}  // namespace sayro
