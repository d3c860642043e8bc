// The program's error codes, their string values and integer codes, and the
// error exit that turns any thrown error into the one "error" event.
#include "x86_64/ProbeError.h"

#include <array>
#include <string>

#include "platform/Error.h"
#include "x86_64/output.h"

namespace sayro {

namespace {

constexpr std::array kAllCodes = {ProbeError::unavailable, ProbeError::needsAssets, ProbeError::invalidInput,
                                  ProbeError::interrupted, ProbeError::cancelled};

// Reported for a thrown value that is neither ours nor the platform's; only a
// fault of the program itself could raise one.
constexpr std::string_view kUnexpectedErrorDomain = "x86_64.UnexpectedError";

struct Reported {
  std::string code;
  std::string domain;
  std::int64_t nativeCode = 0;
};

Reported describe(const std::exception_ptr& error) {
  if (!error) return {"internal", std::string(kUnexpectedErrorDomain), 0};
  try {
    std::rethrow_exception(error);
  } catch (ProbeError code) {
    return {std::string(rawValue(code)), std::string(kProbeErrorDomain), nativeCode(code)};
  } catch (const platform::Error& failure) {
    return {"internal", failure.domain(), failure.code()};
  } catch (...) {
    return {"internal", std::string(kUnexpectedErrorDomain), 0};
  }
}

}  // namespace

std::string_view rawValue(ProbeError error) {
  switch (error) {
    case ProbeError::unavailable: return "unavailable";
    case ProbeError::needsAssets: return "needsAssets";
    case ProbeError::invalidInput: return "invalidInput";
    case ProbeError::interrupted: return "interrupted";
    case ProbeError::cancelled: return "cancelled";
  }
  return "unavailable";  // not reached: the switch names every code
}

std::optional<ProbeError> probeErrorFromRawValue(std::string_view text) {
  for (ProbeError code : kAllCodes) {
    if (rawValue(code) == text) return code;
  }
  return std::nullopt;
}

std::int64_t nativeCode(ProbeError error) { return static_cast<std::int64_t>(error); }

void errorExit(std::exception_ptr error) {
  Reported reported = describe(error);
  // The error itself may hold platform objects; let it go before writing.
  error = nullptr;
  outputAndExit("error",
                {{"code", reported.code},
                 {"domain", reported.domain},
                 {"message", kErrorMessage},
                 {"nativeCode", reported.nativeCode}},
                1);
}

}  // namespace sayro
