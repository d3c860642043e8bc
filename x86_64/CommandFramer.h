// The pending input of the command reader: the bytes of each read appended,
// the limit on unfinished input, and complete lines cut at line feeds.
#pragma once

#include <cstddef>
#include <vector>

#include "x86_64/PaddedLine.h"

namespace sayro {

class CommandFramer {
 public:
  static constexpr std::size_t kReadSize = 65'536;
  static constexpr std::size_t kPendingLimit = 1'048'576;

  // Appends one read's bytes and tests the limit once: false when more than
  // kPendingLimit bytes are now pending, whatever lines they hold. The framer
  // is of no further use after that.
  bool append(const char* bytes, std::size_t count);

  // Copies the first complete line (without its line feed, nothing else
  // trimmed) into `line` and removes it and its line feed from the pending
  // input. False, with `line` untouched, while no line feed is pending.
  bool nextLine(PaddedLine& line);

  // Bytes appended and not yet removed as part of a line.
  std::size_t pendingSize() const { return bytes_.size() - front_; }

 private:
  // Pending input is bytes_[front_, end): removed lines only move front_,
  // and the next append moves the unfinished rest to the start.
  std::vector<char> bytes_;
  std::size_t front_ = 0;
  // Offset from which the next line feed is searched: the bytes before it
  // hold none, so a line that trickles in is scanned once.
  std::size_t scanned_ = 0;
};

}  // namespace sayro
