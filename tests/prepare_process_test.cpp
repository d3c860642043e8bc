// The "prepare" mode run as the whole program in a child on the scripted
// backend: every path through reserving, the installation request, the
// download and the final status query.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/Journal.h"
#include "tests/support/runDriver.h"

namespace sayro {
namespace {

using platform::AssetInventory;
using testing::Answer;
using testing::describe;
using testing::parseJournal;
using testing::Script;
using Calls = std::vector<std::string>;

// Written only in the cases that start a download, ahead of the final availability or error line.
const std::string kPreparing = "{\"event\":\"preparing\"}\n";

std::string ready(const std::string& locale) {
  // The locale is the platform identifier with an underscore, such as "zh_CN" for a requested
  // zh-CN.
  return "{\"event\":\"availability\",\"locale\":\"" + locale + "\",\"state\":\"ready\"}\n";
}

std::string error(const std::string& code, const std::string& domain, std::int64_t nativeCode) {
  // The keys appear in sorted byte order, matching the writer's output.
  return "{\"code\":\"" + code + "\",\"domain\":\"" + domain +
         "\",\"event\":\"error\",\"message\":\"系统语音识别未完成，请重试或检查语言资源\",\"nativeCode\":" +
         std::to_string(nativeCode) + "}\n";
}

// Assets that are still not installed give code needsAssets with native code 1 in the
// x86_64.ProbeError domain.
const std::string kNeedsAssets = error("needsAssets", "x86_64.ProbeError", 1);

struct PrepareCase {
  std::string name;
  std::string language;
  Script script;
  std::string expectedOutput;
  int expectedStatus;
  // The platform calls in the order the journal records them.
  Calls expectedCalls;
};

// The calls made by every case that gets past reserving: the availability check, the locale
// lookup, the reservation and the installation request.
const Calls kBefore = {"isAvailable", "supportedLocale", "reserve", "assetInstallationRequest"};

// Takes calls by value, so kBefore is copied and stays unchanged.
Calls then(Calls calls, std::initializer_list<const char*> more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// A default script with the changes a case makes.
Script script(const std::function<void(Script&)>& change = {}) {
  // An unchanged Script gives the installed outcome, as InstalledWithoutRequest shows. An empty
  // change leaves it that way.
  Script s;
  if (change) change(s);
  return s;
}

constexpr auto kSupported = AssetInventory::Status::supported;
constexpr auto kInstalled = AssetInventory::Status::installed;

std::vector<PrepareCase> prepareCases() {
  return {
      {"InstalledWithoutRequest", "zh-CN", script(), ready("zh_CN"), 0, then(kBefore, {"status"})},
      {"ReserveFalseChangesNothing", "zh-CN", script([](Script& s) { s.reserveResult = false; }), ready("zh_CN"), 0,
       then(kBefore, {"status"})},
      {"LocaleIsThePlatformIdentifier", "en-US", script(), ready("en_US"), 0, then(kBefore, {"status"})},
      {"DownloadThenInstalled", "zh-CN",
       script([](Script& s) {
         // Assets that are only supported, plus an offered request, make the run write preparing,
         // download, then query the status again.
         s.assetStatuses = {kSupported};
         s.offerInstallationRequest = true;
         s.statusAfterDownload = kInstalled;
       }),
       kPreparing + ready("zh_CN"), 0, then(kBefore, {"downloadAndInstall", "status"})},
      {"SlowAnswersDownloadThenInstalled", "zh-CN",
       script([](Script& s) {
         s.assetStatuses = {kSupported};
         s.offerInstallationRequest = true;
         s.statusAfterDownload = kInstalled;
         // Delayed answers check that the run waits for each one; the outcome is the same as in
         // the fast case.
         s.reserveAnswer = Answer::after(30);
         s.installationRequestAnswer = Answer::after(30);
         s.downloadAnswer = Answer::after(100);
       }),
       kPreparing + ready("zh_CN"), 0, then(kBefore, {"downloadAndInstall", "status"})},
      {"DownloadedButStillNotInstalled", "zh-CN",
       script([](Script& s) {
         s.assetStatuses = {kSupported};
         s.offerInstallationRequest = true;
         // A status that is still supported after the download ends in needsAssets and status 1,
         // after the preparing line.
         s.statusAfterDownload = kSupported;
       }),
       kPreparing + kNeedsAssets, 1, then(kBefore, {"downloadAndInstall", "status"})},
      {"NoRequestAndNotInstalled", "zh-CN",
       script([](Script& s) { s.assetStatuses = {AssetInventory::Status::downloading}; }), kNeedsAssets, 1,
       then(kBefore, {"status"})},
      {"ReserveFails", "zh-CN", script([](Script& s) { s.reserveAnswer = Answer::fail("speech.Assets", 17); }),
       error("internal", "speech.Assets", 17), 1, {"isAvailable", "supportedLocale", "reserve"}},
      {"RequestFails", "zh-CN",
       script([](Script& s) { s.installationRequestAnswer = Answer::fail("speech.Inventory", -3); }),
       error("internal", "speech.Inventory", -3), 1, kBefore},
      {"DownloadFails", "zh-CN",
       script([](Script& s) {
         // A failed download is reported as internal with its own domain and code, and no status
         // query follows it.
         s.assetStatuses = {kSupported};
         s.offerInstallationRequest = true;
         s.downloadAnswer = Answer::fail("speech.Download", 404);
       }),
       kPreparing + error("internal", "speech.Download", 404), 1, then(kBefore, {"downloadAndInstall"})},
  };
}

void PrintTo(const PrepareCase& testCase, std::ostream* out) { *out << testCase.name; }

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, WritesItsLinesAndExits) {
  const auto& c = GetParam();
  // Runs the whole program with this argument list against the scripted backend.
  auto outcome = testing::runDriverInChild(c.script, {"sayro", "prepare", c.language});
  EXPECT_EQ(outcome.standardOutput, c.expectedOutput) << describe(outcome);
  EXPECT_EQ(outcome.standardError, "");
  EXPECT_EQ(outcome.exitStatus, c.expectedStatus) << describe(outcome);
  // The journal records each platform call with its detail. Cases that fail early stop the list
  // where the failure happened: a failed reserve ends after reserve.
  auto journal = parseJournal(outcome.journal);
  EXPECT_EQ(journal.callNames(), c.expectedCalls) << outcome.journal;
  // Each asset call gets the one transcriber; the reservation the locale.
  std::string locale = c.language == "en-US" ? "en_US" : "zh_CN";
  const std::string modules = "[transcriber \"" + locale + "\"]";
  // reserve's detail is the quoted locale. status and assetInstallationRequest both get a module
  // list holding one transcriber for that locale.
  for (const auto& call : journal.calls) {
    if (call.name == "reserve") {
      EXPECT_EQ(call.detail, "\"" + locale + "\"");
    } else if (call.name == "status" || call.name == "assetInstallationRequest") {
      EXPECT_EQ(call.detail, modules);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, Prepare, ::testing::ValuesIn(prepareCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace sayro
