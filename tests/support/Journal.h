// The scripted backend's journal: one text line per call it receives and per
// analyzer input it takes, written as they happen to a descriptor a parent
// process reads, and parsed back for checks.
//
// Line format (fields separated by one space, each line ends with "\n"):
//   call NAME                 a call without arguments worth recording
//   call NAME DETAIL          DETAIL as formatted by the backend, e.g.
//                               call supportedLocale "zh-CN"
//                               call reserve "zh_CN"
//                               call status [transcriber "zh_CN"]
//                               call makeAnalyzer [transcriber "zh_CN", detector medium reportResults]
//                               call prepareToAnalyze int16 16000 1 noninterleaved
//   input FRAMES START HEX    one analyzer input: its frame length, its start
//                             time as VALUE/TIMESCALE (or "none"), and its
//                             samples as the hex of their little-endian bytes
//                               input 2 32000/16000 0100ffff
// Quoted texts escape '"', '\' and bytes below 0x20 as \xHH. A call's line is
// written when the call is made, before it answers (so "call finalize"
// precedes the inputs that finalization waits for).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MediaTime.h"

namespace sayro::testing {

// The descriptor a child's backend writes its journal to.
inline constexpr int kJournalDescriptor = 3;

// What the analyzer received.
struct ReceivedInput {
  std::uint32_t frameLength = 0;
  std::vector<std::int16_t> samples;
  std::optional<platform::CMTime> startTime;

  bool operator==(const ReceivedInput& other) const;
};

struct JournalCall {
  std::string name;
  std::string detail;  // empty when the line has none

  bool operator==(const JournalCall&) const = default;
};

struct Journal {
  std::vector<std::string> lines;  // every line, without its line feed
  std::vector<JournalCall> calls;
  std::vector<ReceivedInput> inputs;

  std::vector<std::string> callNames() const;
  // The detail of the first call with this name, or nothing.
  std::optional<std::string> detailOf(std::string_view name) const;
};

Journal parseJournal(std::string_view text);

// Formatting, shared by the backend and by tests that build expectations.
std::string quotedForJournal(std::string_view text);
std::string journalCallLine(std::string_view name, std::string_view detail = {});
std::string journalInputLine(const ReceivedInput& input);

}  // namespace sayro::testing
