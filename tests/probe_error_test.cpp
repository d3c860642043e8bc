// The error codes (string values, integer codes, exact parsing) and the
// error exit's "error" event and exit status for every kind of thrown error.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "platform/Error.h"
#include "tests/support/ChildProcess.h"
#include "x86_64/ProbeError.h"

namespace sayro {
namespace {

using testing::ChildOutcome;
using testing::describe;
using testing::runInChild;

struct CodeCase {
  // The expected raw string and native code for each ProbeError. The native codes run from 0 to 4
  // in the order listed.
  ProbeError code;
  std::string rawValue;
  std::int64_t nativeCode;
};

const std::vector<CodeCase> kCodes = {
    {ProbeError::unavailable, "unavailable", 0}, {ProbeError::needsAssets, "needsAssets", 1},
    {ProbeError::invalidInput, "invalidInput", 2}, {ProbeError::interrupted, "interrupted", 3},
    {ProbeError::cancelled, "cancelled", 4},
};

TEST(ProbeErrorCodes, RawValuesAndPositions) {
  for (const auto& c : kCodes) {
    EXPECT_EQ(rawValue(c.code), c.rawValue);
    EXPECT_EQ(nativeCode(c.code), c.nativeCode) << c.rawValue;
    EXPECT_EQ(probeErrorFromRawValue(c.rawValue), c.code) << c.rawValue;
    // Hashing a ProbeError must give the same value as hashing its raw string as a string_view.
    EXPECT_EQ(std::hash<ProbeError>{}(c.code), std::hash<std::string_view>{}(c.rawValue));
  }
}

TEST(ProbeErrorCodes, FromStringIsExact) {
  for (std::string text : {"Interrupted", "interrupted ", " interrupted", "INTERRUPTED", "internal", "timeout", "",
                           "needsassets", "needs-assets", "cancel"}) {
    // Matching is exact. Other casing, surrounding blanks, codes such as internal or timeout, the
    // empty string and near spellings all give nullopt.
    EXPECT_EQ(probeErrorFromRawValue(text), std::nullopt) << '"' << text << '"';
  }
}

// Every error line carries this same message, whatever the code.
const std::string kMessage = "系统语音识别未完成，请重试或检查语言资源";

std::string errorLine(const std::string& code, const std::string& domain, std::int64_t nativeCode) {
  return "{\"code\":\"" + code + "\",\"domain\":\"" + domain + "\",\"event\":\"error\",\"message\":\"" + kMessage +
         "\",\"nativeCode\":" + std::to_string(nativeCode) + "}\n";
}

struct ExitCase {
  std::string name;
  // A factory rather than a stored value, so each child builds its own exception_ptr.
  std::function<std::exception_ptr()> error;
  std::string expected;
};

std::vector<ExitCase> exitCases() {
  std::vector<ExitCase> cases;
  for (const auto& c : kCodes) {
    // A thrown ProbeError is reported under its own raw value and native code, in the
    // x86_64.ProbeError domain.
    cases.push_back({c.rawValue, [code = c.code] { return std::make_exception_ptr(code); },
                     errorLine(c.rawValue, "x86_64.ProbeError", c.nativeCode)});
  }
  // A platform::Error becomes code internal with its domain and code. Its message text is not
  // written; the fixed message is used instead.
  cases.push_back({"platformError",
                   [] { return std::make_exception_ptr(platform::Error("speech.Assets", 17, "no download")); },
                   errorLine("internal", "speech.Assets", 17)});
  cases.push_back({"platformErrorNegativeCode",
                   [] { return std::make_exception_ptr(platform::Error("decoder", -4, "bad line")); },
                   errorLine("internal", "decoder", -4)});
  // The domain goes through the same escaping as other text, so "a/b" is written as a\/b.
  cases.push_back({"platformErrorDomainWithSlash",
                   [] { return std::make_exception_ptr(platform::Error("a/b", 1, "")); },
                   errorLine("internal", "a\\/b", 1)});
  // A standard exception, a thrown int and a null exception_ptr all become internal, with domain
  // x86_64.UnexpectedError and native code 0.
  cases.push_back({"standardException", [] { return std::make_exception_ptr(std::runtime_error("bug")); },
                   errorLine("internal", "x86_64.UnexpectedError", 0)});
  cases.push_back({"nonException", [] { return std::make_exception_ptr(42); },
                   errorLine("internal", "x86_64.UnexpectedError", 0)});
  cases.push_back({"noError", [] { return std::exception_ptr(); }, errorLine("internal", "x86_64.UnexpectedError", 0)});
  return cases;
}

void PrintTo(const ExitCase& testCase, std::ostream* out) { *out << testCase.name; }

class ErrorExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ErrorExit, WritesOneErrorLineAndExitsWithOne) {
  const auto& c = GetParam();
  // errorExit ends the child. Every case expects one line, exit status 1 and nothing on standard
  // error.
  ChildOutcome outcome = runInChild([&] { errorExit(c.error()); });
  EXPECT_EQ(outcome.standardOutput, c.expected) << describe(outcome);
  EXPECT_EQ(outcome.standardError, "");
  EXPECT_EQ(outcome.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(Errors, ErrorExit, ::testing::ValuesIn(exitCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace sayro
