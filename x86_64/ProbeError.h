// The program's own error codes and the error exit.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace sayro {

// Thrown as itself. The order fixes the integer codes.
enum class ProbeError { unavailable, needsAssets, invalidInput, interrupted, cancelled };

inline constexpr std::string_view kProbeErrorDomain = "x86_64.ProbeError";
inline constexpr std::string_view kErrorMessage = "系统语音识别未完成，请重试或检查语言资源";

std::string_view rawValue(ProbeError error);
// Exact match only: same characters, same case, no trimming.
std::optional<ProbeError> probeErrorFromRawValue(std::string_view text);
std::int64_t nativeCode(ProbeError error);

// Writes the one "error" event for the error and exits with status 1.
[[noreturn]] void errorExit(std::exception_ptr error);

}  // namespace sayro

template <>
struct std::hash<sayro::ProbeError> {
  std::size_t operator()(sayro::ProbeError error) const noexcept {
    return std::hash<std::string_view>{}(sayro::rawValue(error));
  }
};
