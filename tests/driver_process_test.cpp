// The driver run as the whole program in a child on the scripted backend:
// modes and their time limits, argument defaults, both unsupported causes,
// the probe's asset states and the invalid-mode error.
#include <gtest/gtest.h>

#include "tests/support/Journal.h"
#include "tests/support/runDriver.h"
#include "x86_64/NativeSpeech.h"

namespace sayro {
namespace {

using platform::AssetInventory;
using testing::describe;
using testing::parseJournal;
using testing::Script;
using Calls = std::vector<std::string>;

// Only an exact mode name gets its own limit. Any other text, including case or space variants and
// the empty mode, gets the probe's 15 seconds.
TEST(TimeLimit, ByMode) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"prepare", 600}, {"recognize", 150}, {"probe", 15}, {"Probe", 15}, {"", 15},
      {" probe", 15},   {"prepare ", 15},   {"Recognize", 15}, {"anything", 15},
  };
  // The mode is printed in quotes so blanks show in a failure.
  for (const auto& [mode, seconds] : cases) EXPECT_EQ(timeLimit(mode).count(), seconds) << '"' << mode << '"';
}

// The availability line for both unsupported causes; unlike assetState it carries no locale.
const std::string kUnsupported =
    "{\"event\":\"availability\",\"reason\":\"当前系统或语言不支持原生识别\",\"state\":\"unsupported\"}\n";
// The error line an invalid mode ends with, under exit status 1.
const std::string kInvalidInput =
    "{\"code\":\"invalidInput\",\"domain\":\"x86_64.ProbeError\",\"event\":\"error\",\"message\":"
    "\"系统语音识别未完成，请重试或检查语言资源\",\"nativeCode\":2}\n";

// The locale is given in the underscore form the output uses, such as zh_CN for a zh-CN argument.
std::string assetState(const std::string& locale, const std::string& state) {
  return "{\"event\":\"availability\",\"locale\":\"" + locale + "\",\"state\":\"" + state + "\"}\n";
}

// One command line, the backend's script, and everything the run must produce.
struct DriverCase {
  std::string name;
  std::vector<std::string> arguments;  // element 0 names the program
  Script script;
  std::string expectedOutput;
  // The exit status the child must end with.
  int expectedStatus;
  // The backend calls, in order, that the journal must record.
  Calls expectedCalls;
  std::string lookedUp;  // the journal's detail of supportedLocale, when called
};

// Every status except the scripted ready one is reported as needs-assets, including downloading
// and unsupported.
Script withStatuses(std::vector<AssetInventory::Status> statuses) {
  Script script;
  script.assetStatuses = std::move(statuses);
  return script;
}

// A backend that reports itself unavailable, so only isAvailable is called.
Script unavailable() {
  Script script;
  script.available = false;
  return script;
}

// A supportedLocale answer that comes late; the probe must still wait for it and answer.
Script delayedLookup() {
  Script script;
  script.supportedLocaleAnswer = testing::Answer::after(200);
  return script;
}

// Lists the empty identifier as supported, so an empty language is found rather than replaced by
// the default.
Script emptyIdentifierSupported() {
  Script script;
  script.supportedLocales = {""};
  return script;
}

// A full probe makes three calls. A run stops after the lookup when the locale has no equivalent
// or the mode is invalid, and after the availability check when the backend is unavailable.
const Calls kProbeCalls = {"isAvailable", "supportedLocale", "status"};
const Calls kLookupOnly = {"isAvailable", "supportedLocale"};
const Calls kAvailabilityOnly = {"isAvailable"};

std::vector<DriverCase> driverCases() {
  // Without a language argument the lookup uses zh-CN. The argument reaches the lookup unchanged,
  // and arguments after it are ignored.
  std::vector<DriverCase> cases = {
      {"NoArgumentsProbesChinese", {"sayro"}, Script{}, assetState("zh_CN", "ready"), 0, kProbeCalls, "\"zh-CN\""},
      {"ModeAloneUsesChinese", {"sayro", "probe"}, Script{}, assetState("zh_CN", "ready"), 0, kProbeCalls,
       "\"zh-CN\""},
      {"LocaleReportedAsThePlatformWritesIt", {"sayro", "probe", "en-US"}, Script{}, assetState("en_US", "ready"), 0,
       kProbeCalls, "\"en-US\""},
      {"UnderscoreLanguagePassedUnchanged", {"sayro", "probe", "en_US"}, Script{}, assetState("en_US", "ready"), 0,
       kProbeCalls, "\"en_US\""},
      {"ExtraArgumentsIgnored", {"sayro", "probe", "en-US", "recognize", "zh-CN"}, Script{},
       assetState("en_US", "ready"), 0, kProbeCalls, "\"en-US\""},
      {"StatusSupportedNeedsAssets", {"sayro", "probe", "en-US"}, withStatuses({AssetInventory::Status::supported}),
       assetState("en_US", "needs-assets"), 0, kProbeCalls, "\"en-US\""},
      {"StatusDownloadingNeedsAssets", {"sayro", "probe", "en-US"},
       withStatuses({AssetInventory::Status::downloading}), assetState("en_US", "needs-assets"), 0, kProbeCalls,
       "\"en-US\""},
      {"StatusUnsupportedNeedsAssets", {"sayro", "probe", "en-US"},
       withStatuses({AssetInventory::Status::unsupported}), assetState("en_US", "needs-assets"), 0, kProbeCalls,
       "\"en-US\""},
      {"SlowLookupStillAnswers", {"sayro", "probe"}, delayedLookup(), assetState("zh_CN", "ready"), 0, kProbeCalls,
       "\"zh-CN\""},
      {"EmptyLanguageLookedUpAsEmpty", {"sayro", "probe", ""}, Script{}, kUnsupported, 0, kLookupOnly, "\"\""},
      {"EmptyLanguageIsNotReplacedByTheDefault", {"sayro", "probe", ""}, emptyIdentifierSupported(),
       assetState("", "ready"), 0, kProbeCalls, "\"\""},
  };
  // Both unsupported causes end every mode, an invalid one included, with
  // status 0 and before any asset call.
  for (std::string mode : {"probe", "prepare", "recognize", "Probe", ""}) {
    // Test names cannot be empty, so the empty mode gets a label of its own.
    std::string label = mode.empty() ? "EmptyMode" : mode;
    cases.push_back({"Unavailable_" + label, {"sayro", mode, "en-US"}, unavailable(), kUnsupported, 0,
                     kAvailabilityOnly, ""});
    cases.push_back({"NoEquivalentLocale_" + label, {"sayro", mode, "fr-FR"}, Script{}, kUnsupported, 0, kLookupOnly,
                     "\"fr-FR\""});
  }
  // A mode that is not exactly one of the three fails after the checks,
  // without any asset call.
  int index = 0;
  for (std::string mode : {"Probe", "", " probe", "probe ", "PREPARE", "recognise"}) {
    // An invalid mode still passes the availability check and the lookup first, then exits with
    // status 1 before any status call.
    cases.push_back({"InvalidMode" + std::to_string(index++), {"sayro", mode, "zh-CN"}, Script{}, kInvalidInput, 1,
                     kLookupOnly, "\"zh-CN\""});
  }
  return cases;
}

// The text between "locale":" and the next quote; assetState("en_US", "ready") gives en_US. It is
// called only for lines that hold a locale, as every case with a status call expects.
std::string reportedLocale(const std::string& line) {
  const std::string key = "\"locale\":\"";
  auto start = line.find(key) + key.size();
  return line.substr(start, line.find('"', start) - start);
}

void PrintTo(const DriverCase& testCase, std::ostream* out) { *out << testCase.name; }

class Driver : public ::testing::TestWithParam<DriverCase> {};

TEST_P(Driver, WritesItsLinesAndExits) {
  const auto& c = GetParam();
  auto outcome = testing::runDriverInChild(c.script, c.arguments);
  EXPECT_EQ(outcome.standardOutput, c.expectedOutput) << describe(outcome);
  // No run writes anything to standard error.
  EXPECT_EQ(outcome.standardError, "");
  EXPECT_EQ(outcome.exitStatus, c.expectedStatus) << describe(outcome);
  auto journal = parseJournal(outcome.journal);
  EXPECT_EQ(journal.callNames(), c.expectedCalls) << outcome.journal;
  // An empty lookedUp marks a run that never reaches supportedLocale.
  if (!c.lookedUp.empty()) {
    EXPECT_EQ(journal.detailOf("supportedLocale"), c.lookedUp);
  }
  // The asset query sees exactly the one transcriber, made for the locale
  // the line reports.
  if (auto modules = journal.detailOf("status")) {
    // The status call must carry one transcriber, quoted the way the journal quotes it.
    EXPECT_EQ(*modules, "[transcriber " + testing::quotedForJournal(reportedLocale(c.expectedOutput)) + "]");
  }
}

// Each run is named after its case.
INSTANTIATE_TEST_SUITE_P(Runs, Driver, ::testing::ValuesIn(driverCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace sayro
