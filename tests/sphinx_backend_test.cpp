// The PocketSphinx backend in-process: locale equivalence, asset status,
// analyzer preparation and its failures, and recognition of recorded speech
// through the analyzer engine with its result sequences.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/Error.h"
#include "platform/SpeechBackend.h"
#include "platform/sphinx/SphinxBackend.h"
#include "platform/sphinx/SphinxError.h"
#include "runtime/MainExecutor.h"
#include "runtime/Stream.h"

namespace {

namespace fs = std::filesystem;
using platform::AnalyzerInput;
using platform::AssetInventory;
using platform::Locale;
using platform::SpeechDetector;
using platform::SpeechTranscriber;
using platform::sphinx::SphinxErrorCode;

// The tests read the installed en-us model and the recordings from these system paths, so both
// must be present.
const fs::path kInstalledModels = "/usr/share/pocketsphinx/model";
const fs::path kRecordings = "/usr/share/pocketsphinx/test/data";
// Every time in these tests is a sample count at this rate: 16000 samples make one second.
constexpr std::int64_t kRate = 16'000;

// Runs one coroutine on the main executor until it ends; rethrows its error.
template <class T>
T runOnMain(asio::awaitable<T> work) {
  // The value is held in an optional because T need not be default constructible; the handler
  // stores it only when no error came.
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(runtime::mainContext(), std::move(work), [&](std::exception_ptr e, T result) {
    error = e;
    if (!e) value = std::move(result);
  });
  // run() is called after the spawn and returns only when the main context has no work left at
  // all, so anything the coroutine started there has finished too. restart lets the context run
  // again after an earlier run stopped it.
  runtime::mainContext().restart();
  runtime::mainContext().run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// The same as above for a coroutine with no value.
void runOnMain(asio::awaitable<void> work) {
  std::exception_ptr error;
  asio::co_spawn(runtime::mainContext(), std::move(work), [&](std::exception_ptr e) { error = e; });
  runtime::mainContext().restart();
  runtime::mainContext().run();
  if (error) std::rethrow_exception(error);
}

// The platform error a piece of work failed with; nothing if it succeeded.
std::optional<platform::Error> errorOf(asio::awaitable<void> work) {
  // Only platform::Error is turned into a value; any other exception still propagates and fails
  // the test.
  try {
    runOnMain(std::move(work));
  } catch (const platform::Error& error) {
    return error;
  }
  return std::nullopt;
}

// Error codes are compared as int64, so each enumerator is converted to match Error::code().
std::int64_t code(SphinxErrorCode value) { return static_cast<std::int64_t>(value); }

std::shared_ptr<SpeechTranscriber> transcriberFor(const std::string& identifier) {
  return std::make_shared<SpeechTranscriber>(Locale(identifier),
                                             SpeechTranscriber::Preset::timeIndexedProgressiveTranscription);
}

// reportResults defaults to true; passing false gives the detector whose sequence the last
// detector test expects to deliver nothing.
std::shared_ptr<SpeechDetector> mediumDetector(bool reportResults = true) {
  return std::make_shared<SpeechDetector>(SpeechDetector::DetectionOptions{SpeechDetector::SensitivityLevel::medium},
                                          reportResults);
}

// 16 kHz mono int16, non-interleaved: each refused-format case below changes one of these
// properties.
std::shared_ptr<const platform::AVAudioFormat> analyzerFormat() {
  return platform::AVAudioFormat::initWithCommonFormat(platform::AVAudioCommonFormat::pcmFormatInt16, 16'000.0, 1,
                                                       false);
}

// Reads the raw file as native-endian int16 samples. An odd trailing byte is dropped by the
// halving, and a file that cannot be opened yields no samples.
std::vector<std::int16_t> readRecording(const std::string& name) {
  std::ifstream file(kRecordings / name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Copies count samples into a buffer of exactly that size. The start is in 1/16000 s whatever
// format is given, so the 8 kHz input further down still starts at 8000/16000 s.
AnalyzerInput inputOf(const std::int16_t* samples, std::size_t count, std::int64_t startSample,
                      std::shared_ptr<const platform::AVAudioFormat> format = analyzerFormat()) {
  auto buffer = platform::AVAudioPCMBuffer::initWithPCMFormat(std::move(format), static_cast<std::uint32_t>(count));
  std::memcpy(buffer->int16ChannelData()[0], samples, count * 2);
  buffer->setFrameLength(static_cast<std::uint32_t>(count));
  return AnalyzerInput(buffer, platform::CMTimeMake(startSample, static_cast<std::int32_t>(kRate)));
}

// A model root beside the installed one: its en-us model links to the
// installed files, and single files can be taken away, emptied or garbled.
class ModelFolder {
 public:
  // mkdtemp replaces the XXXXXX in pattern in place, so root_ is a new, empty directory. Each
  // regular file under the installed en-us tree is linked at the same relative path; for example,
  // the installed en-us/en-us/mdef is linked at root_/en-us/en-us/mdef.
  ModelFolder() {
    std::string pattern = (fs::temp_directory_path() / "sphinx-model-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "en-us" / "en-us");
    for (const auto& entry : fs::recursive_directory_iterator(kInstalledModels / "en-us")) {
      if (!entry.is_regular_file()) continue;
      fs::create_symlink(entry.path(), root_ / fs::relative(entry.path(), kInstalledModels));
    }
  }
  // remove_all deletes the links themselves, not the installed files they point to.
  ~ModelFolder() { fs::remove_all(root_); }
  ModelFolder(const ModelFolder&) = delete;
  ModelFolder& operator=(const ModelFolder&) = delete;

  const fs::path& root() const { return root_; }
  // This removes only the link; the installed file stays.
  void remove(const std::string& file) { fs::remove(root_ / file); }
  // The link is removed first so that the write creates a plain file here instead of writing
  // through the link into the installed model.
  void replace(const std::string& file, const std::string& contents) {
    fs::remove(root_ / file);
    std::ofstream(root_ / file, std::ios::binary) << contents;
  }

 private:
  fs::path root_;
};

// ---------------------------------------------------------------- locales

struct LocaleCase {
  std::string requested;
  // Empty when no model locale is expected for the request.
  std::optional<std::string> supported;
};

// gtest uses these PrintTo overloads to show a parameter in test names and failure messages
// instead of its raw bytes.
void PrintTo(const LocaleCase& testCase, std::ostream* out) { *out << '"' << testCase.requested << '"'; }

class SupportedLocaleTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(SupportedLocaleTest, FindsTheEquivalentModelLocaleOrNone) {
  auto backend = platform::sphinx::makeSphinxBackend();
  const auto found = runOnMain(backend->supportedLocale(Locale(GetParam().requested)));
  if (GetParam().supported) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->identifier(), *GetParam().supported);
  } else {
    // The streamed text is evaluated only when the expectation fails, that is, when a locale was
    // found, so found holds a value then.
    EXPECT_FALSE(found.has_value()) << found->identifier();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, SupportedLocaleTest,
    ::testing::Values(LocaleCase{"en-US", "en_US"}, LocaleCase{"en_US", "en_US"}, LocaleCase{"en-us", "en_US"},
                      LocaleCase{"EN_us", "en_US"}, LocaleCase{"en-Latn-US", "en_US"},
                      // English with no region is taken to be its most likely one.
                      LocaleCase{"en", "en_US"}, LocaleCase{"en-GB", std::nullopt},
                      LocaleCase{"zh-CN", std::nullopt}, LocaleCase{"xx-YY", std::nullopt},
                      // ICU reads "" and "und" as the root locale, whose likely language is English.
                      LocaleCase{"", std::nullopt}, LocaleCase{"und", std::nullopt},
                      LocaleCase{"und-US", std::nullopt}, LocaleCase{"-", std::nullopt},
                      LocaleCase{"garbage", std::nullopt}, LocaleCase{"!!!", std::nullopt}));

TEST(SphinxBackendTest, TranscriptionIsAvailable) {
  EXPECT_TRUE(platform::sphinx::makeSphinxBackend()->transcriberIsAvailable());
}

// ---------------------------------------------------------------- assets

TEST(SphinxAssetTest, InstalledModelIsInstalled) {
  auto backend = platform::sphinx::makeSphinxBackend();
  EXPECT_EQ(runOnMain(backend->assetStatus({transcriberFor("en_US")})), AssetInventory::Status::installed);
}

// A root made of links to every installed file counts as installed, and adding the detector to the
// modules changes nothing.
TEST(SphinxAssetTest, CompleteCopyIsInstalled) {
  ModelFolder folder;
  auto backend = platform::sphinx::makeSphinxBackend(folder.root());
  EXPECT_EQ(runOnMain(backend->assetStatus({transcriberFor("en_US"), mediumDetector()})),
            AssetInventory::Status::installed);
}

struct BrokenFile {
  std::string file;
  bool removed;  // false: left empty
};

void PrintTo(const BrokenFile& testCase, std::ostream* out) {
  *out << testCase.file << (testCase.removed ? " removed" : " emptied");
}

class IncompleteModelTest : public ::testing::TestWithParam<BrokenFile> {};

// Taking away or emptying one required file leaves the locale supported but not installed, and
// preparation is expected to fail with modelMissing rather than modelLoadFailed.
TEST_P(IncompleteModelTest, IsSupportedButNotInstalledAndCannotBePrepared) {
  ModelFolder folder;
  if (GetParam().removed) {
    folder.remove(GetParam().file);
  } else {
    folder.replace(GetParam().file, "");
  }
  auto backend = platform::sphinx::makeSphinxBackend(folder.root());
  EXPECT_EQ(runOnMain(backend->assetStatus({transcriberFor("en_US")})), AssetInventory::Status::supported);

  auto engine = backend->makeAnalyzer({transcriberFor("en_US"), mediumDetector()});
  const auto error = errorOf(engine->prepareToAnalyze(analyzerFormat()));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "sayro.sphinx");
  EXPECT_EQ(error->code(), code(SphinxErrorCode::modelMissing));
}

INSTANTIATE_TEST_SUITE_P(Files, IncompleteModelTest,
                         ::testing::Values(BrokenFile{"en-us/en-us/mdef", true},
                                           BrokenFile{"en-us/en-us/sendump", true},
                                           BrokenFile{"en-us/en-us.lm.bin", true},
                                           BrokenFile{"en-us/cmudict-en-us.dict", true},
                                           // The engine would end the process on these.
                                           BrokenFile{"en-us/en-us/mdef", false},
                                           BrokenFile{"en-us/en-us/transition_matrices", false}));

TEST(SphinxAssetTest, LocaleWithoutModelIsUnsupported) {
  auto backend = platform::sphinx::makeSphinxBackend();
  // zh_CN has no model under the installed root, so its status is unsupported.
  EXPECT_EQ(runOnMain(backend->assetStatus({transcriberFor("zh_CN")})), AssetInventory::Status::unsupported);
}

TEST(SphinxAssetTest, NothingIsEverDownloaded) {
  ModelFolder incomplete;
  incomplete.remove("en-us/en-us.lm.bin");
  // For both a complete and an incomplete root, the test expects reserve to succeed and no
  // installation request to be offered.
  for (const auto& root : {kInstalledModels, incomplete.root()}) {
    auto backend = platform::sphinx::makeSphinxBackend(root);
    const platform::ModuleList modules{transcriberFor("en_US")};
    EXPECT_TRUE(runOnMain(backend->reserve(Locale("en_US")))) << root;
    EXPECT_EQ(runOnMain(backend->assetInstallationRequest(modules)), nullptr) << root;
  }
}

// ---------------------------------------------------------------- preparation

struct FormatCase {
  // The name also names the test instance, so it must be usable as a gtest parameter name.
  const char* name;
  platform::AVAudioCommonFormat format;
  double sampleRate;
  std::uint32_t channels;
  bool interleaved;
};

void PrintTo(const FormatCase& testCase, std::ostream* out) { *out << testCase.name; }

class RefusedFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Each case is refused with unsupportedFormat.
TEST_P(RefusedFormatTest, PreparationFailsWithUnsupportedFormat) {
  const auto& param = GetParam();
  auto engine = platform::sphinx::makeSphinxBackend()->makeAnalyzer({transcriberFor("en_US"), mediumDetector()});
  const auto format =
      platform::AVAudioFormat::initWithCommonFormat(param.format, param.sampleRate, param.channels, param.interleaved);
  const auto error = errorOf(engine->prepareToAnalyze(format));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "sayro.sphinx");
  EXPECT_EQ(error->code(), code(SphinxErrorCode::unsupportedFormat));
}

// The last argument names each instance after its case, as in
// Formats/RefusedFormatTest.PreparationFailsWithUnsupportedFormat/stereo.
INSTANTIATE_TEST_SUITE_P(
    Formats, RefusedFormatTest,
    ::testing::Values(FormatCase{"rate44100", platform::AVAudioCommonFormat::pcmFormatInt16, 44'100.0, 1, false},
                      FormatCase{"rate8000", platform::AVAudioCommonFormat::pcmFormatInt16, 8'000.0, 1, false},
                      FormatCase{"stereo", platform::AVAudioCommonFormat::pcmFormatInt16, 16'000.0, 2, false},
                      FormatCase{"float32", platform::AVAudioCommonFormat::pcmFormatFloat32, 16'000.0, 1, false},
                      FormatCase{"interleaved", platform::AVAudioCommonFormat::pcmFormatInt16, 16'000.0, 1, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(SphinxPreparationTest, NoFormatIsRefused) {
  auto engine = platform::sphinx::makeSphinxBackend()->makeAnalyzer({transcriberFor("en_US")});
  // A null format gets the same code as a wrong one.
  const auto error = errorOf(engine->prepareToAnalyze(nullptr));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), code(SphinxErrorCode::unsupportedFormat));
}

TEST(SphinxPreparationTest, LocaleWithoutModelAndAnalyzerWithoutTranscriberFail) {
  auto backend = platform::sphinx::makeSphinxBackend();
  // zh_CN fails with noModel, and an analyzer with only a detector fails with noTranscriber.
  auto withoutModel = backend->makeAnalyzer({transcriberFor("zh_CN"), mediumDetector()});
  auto error = errorOf(withoutModel->prepareToAnalyze(analyzerFormat()));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), code(SphinxErrorCode::noModel));

  auto detectorOnly = backend->makeAnalyzer({mediumDetector()});
  error = errorOf(detectorOnly->prepareToAnalyze(analyzerFormat()));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), code(SphinxErrorCode::noTranscriber));
}

TEST(SphinxPreparationTest, ModelTheEngineCannotLoadFailsQuietly) {
  ModelFolder folder;
  // The file exists and is not empty but holds no language model; preparation must fail with
  // modelLoadFailed and print nothing.
  folder.replace("en-us/en-us.lm.bin", "not a language model\n");
  auto engine = platform::sphinx::makeSphinxBackend(folder.root())->makeAnalyzer({transcriberFor("en_US")});
  ::testing::internal::CaptureStderr();
  const auto error = errorOf(engine->prepareToAnalyze(analyzerFormat()));
  // The capture started above gathers everything written to standard error during preparation, and
  // none is allowed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "sayro.sphinx");
  EXPECT_EQ(error->code(), code(SphinxErrorCode::modelLoadFailed));
}

TEST(SphinxPreparationTest, StartBeforePreparationFailsAndCancelStillEndsBothSequences) {
  auto transcriber = transcriberFor("en_US");
  auto detector = mediumDetector();
  auto engine = platform::sphinx::makeSphinxBackend()->makeAnalyzer({transcriber, detector});
  auto inputs = runtime::makeStream<AnalyzerInput>();
  // Start without a preceding prepareToAnalyze fails with notPrepared.
  const auto error = errorOf(engine->start(inputs.consumer));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), code(SphinxErrorCode::notPrepared));

  // Cancelling still ends both result sequences normally: next() then yields an empty optional
  // instead of throwing.
  runOnMain(engine->cancelAndFinishNow());
  runOnMain([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await transcriber->results().next());
    EXPECT_FALSE(co_await detector->results().next());
  }());
}

// ---------------------------------------------------------------- recognition

// One analyzer over a transcriber and a detector with the installed model,
// prepared, and the results both modules delivered.
class SphinxRecognitionTest : public ::testing::Test {
 protected:
  // Each sequence's error is kept apart, so a failed transcription does not hide the detections.
  struct Delivered {
    std::vector<SpeechTranscriber::Result> transcriptions;
    std::vector<SpeechDetector::Result> detections;
    std::optional<platform::Error> transcriptionError;
    std::optional<platform::Error> detectionError;

    // Keeps the texts of final results only, in delivery order.
    std::vector<std::string> finalTexts() const {
      std::vector<std::string> texts;
      for (const auto& result : transcriptions) {
        if (result.isFinal) texts.push_back(result.text);
      }
      return texts;
    }
  };

  // Standard error is captured from before the engine exists until TearDown, so anything printed
  // while loading or decoding fails the test. Each runOnMain returns only after the main context
  // has no work left.
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    engine_ = platform::sphinx::makeSphinxBackend()->makeAnalyzer({transcriber_, detector_});
    runOnMain(engine_->prepareToAnalyze(analyzerFormat()));
    runOnMain(engine_->start(inputs_.consumer));
  }

  // The engine is destroyed before the capture is read, so output written while it shuts down is
  // checked as well.
  void TearDown() override {
    engine_.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the engine wrote to standard error";
  }

  // Offers the samples in inputs of 100 ms (or `chunk` samples) placed from
  // `startSample` on.
  void offer(const std::vector<std::int16_t>& samples, std::int64_t startSample = 0, std::size_t chunk = 1600) {
    // Each input starts at startSample plus its offset; with the default chunk of 1600, 1700
    // samples give inputs of 1600 samples at startSample and 100 samples at startSample + 1600.
    for (std::size_t offset = 0; offset < samples.size(); offset += chunk) {
      const auto count = std::min(chunk, samples.size() - offset);
      // This ASSERT returns only from the helper; on the unbounded stream every input is required
      // to be enqueued.
      ASSERT_EQ(inputs_.producer.offer(inputOf(samples.data() + offset, count,
                                               startSample + static_cast<std::int64_t>(offset))),
                runtime::OfferResult::enqueued);
    }
  }

  // The stream is finished first so that the finalization has an end of input to run through.
  void finalize() {
    inputs_.producer.finish();
    runOnMain(engine_->finalizeAndFinishThroughEndOfInput());
  }

  // Everything both sequences delivered up to their ends.
  Delivered collect() {
    Delivered delivered;
    runOnMain([&]() -> asio::awaitable<void> {
      // The transcription sequence is read to its end before the detection sequence; an error ends
      // only its own loop.
      try {
        while (auto result = co_await transcriber_->results().next()) delivered.transcriptions.push_back(*result);
      } catch (const platform::Error& error) {
        delivered.transcriptionError = error;
      }
      try {
        while (auto result = co_await detector_->results().next()) delivered.detections.push_back(*result);
      } catch (const platform::Error& error) {
        delivered.detectionError = error;
      }
    }());
    return delivered;
  }

  // Every range is in 1/16,000 s and lies within [first, last).
  static void expectWithin(const Delivered& delivered, std::int64_t first, std::int64_t last) {
    // Checks that each range uses the 16000 timescale, starts at or after first, has no negative
    // duration and ends at or before last.
    auto check = [&](const platform::CMTimeRange& range) {
      EXPECT_EQ(range.start.timescale, kRate);
      EXPECT_EQ(range.duration.timescale, kRate);
      EXPECT_GE(range.start.value, first);
      EXPECT_GE(range.duration.value, 0);
      EXPECT_LE(platform::CMTimeRangeGetEnd(range).value, last);
    };
    for (const auto& result : delivered.transcriptions) check(result.range);
    for (const auto& result : delivered.detections) check(result.range);
  }

  // The n-th final result covers about [start, end] seconds.
  static void expectSpan(const Delivered& delivered, std::size_t n, double start, double end) {
    // Both ends of the span must be within 0.1 s of the expected times.
    constexpr double kTolerance = 0.1;
    std::vector<platform::CMTimeRange> ranges;
    for (const auto& result : delivered.transcriptions) {
      if (result.isFinal) ranges.push_back(result.range);
    }
    // This ASSERT returns from the helper when fewer than n + 1 finals were delivered.
    ASSERT_LT(n, ranges.size());
    EXPECT_NEAR(ranges[n].start.seconds(), start, kTolerance) << "final " << n;
    EXPECT_NEAR(platform::CMTimeRangeGetEnd(ranges[n]).seconds(), end, kTolerance) << "final " << n;
  }

  std::shared_ptr<SpeechTranscriber> transcriber_ = transcriberFor("en_US");
  std::shared_ptr<SpeechDetector> detector_ = mediumDetector();
  std::unique_ptr<platform::AnalyzerEngine> engine_;
  // Unbounded, so offer() can queue a whole recording at once, whatever pace the engine takes it
  // at.
  runtime::Stream<AnalyzerInput> inputs_ = runtime::makeStream<AnalyzerInput>(runtime::kUnboundedStream);
};

TEST_F(SphinxRecognitionTest, TwoUtterancesGiveProgressiveTextsThenOneFinalEach) {
  auto audio = readRecording("goforward.raw");
  const auto second = readRecording("something.raw");
  // The second recording follows the first with no gap, so its times are shifted by the first's
  // length in samples.
  audio.insert(audio.end(), second.begin(), second.end());
  offer(audio);
  finalize();
  const auto delivered = collect();

  EXPECT_FALSE(delivered.transcriptionError.has_value());
  EXPECT_EQ(delivered.finalTexts(), (std::vector<std::string>{"go forward ten meters", " go somewhere and do something"}));
  // Every result must lie within the audio offered, from 0 to its total sample count.
  expectWithin(delivered, 0, static_cast<std::int64_t>(audio.size()));
  // The finals span their words: the engine's own program aligns them at
  // 0.46-2.12 s in goforward.raw and 0.43-2.12 s in something.raw.
  const auto secondStart = static_cast<double>(audio.size() - second.size()) / kRate;
  // secondStart is the first recording's length in seconds; 40000 samples, for example, would make
  // it 2.5.
  expectSpan(delivered, 0, 0.46, 2.12);
  expectSpan(delivered, 1, secondStart + 0.43, secondStart + 2.12);

  // Within an utterance every progressive text differs from the one before;
  // the finals come in time order without overlapping.
  std::string shown;
  // This is the end of the previous final, in samples; the next final must start at or after it.
  std::int64_t finalEnd = 0;
  std::size_t progressive = 0;
  // A final resets shown, so the first progressive text of the next utterance is compared against
  // the empty string.
  for (const auto& result : delivered.transcriptions) {
    if (result.isFinal) {
      EXPECT_GE(result.range.start.value, finalEnd) << result.text;
      finalEnd = platform::CMTimeRangeGetEnd(result.range).value;
      shown.clear();
      continue;
    }
    ++progressive;
    EXPECT_NE(result.text, shown);
    shown = result.text;
  }
  // Both utterances together must give at least four progressive texts, and the sequence must
  // close with a final.
  EXPECT_GE(progressive, 4u);
  EXPECT_TRUE(delivered.transcriptions.back().isFinal);

  // Speech starts and ends once per utterance, in turn.
  ASSERT_EQ(delivered.detections.size(), 4u);
  // Even positions are speech starts and odd ones are speech ends: start, end, start, end for the
  // two utterances.
  for (std::size_t i = 0; i < delivered.detections.size(); ++i) {
    EXPECT_EQ(delivered.detections[i].speechDetected, i % 2 == 0) << i;
  }
}

TEST_F(SphinxRecognitionTest, StartTimesPlaceTheResults) {
  const auto audio = readRecording("goforward.raw");
  // 160000 samples, so every time is shifted by 10 s; the word span 0.46 to 2.12 s becomes 10.46
  // to 12.12 s.
  constexpr std::int64_t kStart = 10 * kRate;
  offer(audio, kStart);
  finalize();
  const auto delivered = collect();
  EXPECT_EQ(delivered.finalTexts(), std::vector<std::string>{"go forward ten meters"});
  expectWithin(delivered, kStart, kStart + static_cast<std::int64_t>(audio.size()));
  expectSpan(delivered, 0, 10.46, 12.12);
}

TEST_F(SphinxRecognitionTest, EndOfInputInTheMiddleOfSpeechEndsTheUtterance) {
  auto audio = readRecording("goforward.raw");
  // kRate * 3 / 2 is 24000 samples, or 1.5 s.
  audio.resize(static_cast<std::size_t>(kRate * 3 / 2));  // cut after "go forward"
  offer(audio);
  finalize();
  const auto delivered = collect();
  const auto finals = delivered.finalTexts();
  ASSERT_EQ(finals.size(), 1u);
  // rfind from position 0 matches only at the start, so this checks that the final begins with "go
  // forward".
  EXPECT_EQ(finals[0].rfind("go forward", 0), 0u) << finals[0];
  EXPECT_TRUE(delivered.transcriptions.back().isFinal);
  ASSERT_FALSE(delivered.detections.empty());
  // An utterance ended by the end of input still closes with a speech end.
  EXPECT_FALSE(delivered.detections.back().speechDetected);
  expectWithin(delivered, 0, static_cast<std::int64_t>(audio.size()));
}

TEST_F(SphinxRecognitionTest, CancelInTheMiddleOfSpeechDropsTheRestAndDeliversNoFinal) {
  auto audio = readRecording("goforward.raw");
  audio.resize(static_cast<std::size_t>(kRate * 3 / 2));
  offer(audio);
  // Wait for the first progressive text: the utterance is under way.
  std::optional<SpeechTranscriber::Result> first;
  // Waits for the first delivered transcription, which must be progressive, so the cancellation
  // comes while an utterance is open.
  runOnMain([&]() -> asio::awaitable<void> { first = co_await transcriber_->results().next(); }());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->isFinal);

  runOnMain(engine_->cancelAndFinishNow());
  // The test expects any input after cancellation to be refused as terminated; its content and
  // start do not matter.
  EXPECT_EQ(inputs_.producer.offer(inputOf(audio.data(), 1600, 0)), runtime::OfferResult::terminated);
  const auto delivered = collect();
  EXPECT_FALSE(delivered.transcriptionError.has_value());
  // The open utterance is dropped: there is no final text, and the sequence ends without error.
  EXPECT_TRUE(delivered.finalTexts().empty());
  // Cancelling after the cancellation changes nothing.
  runOnMain(engine_->cancelAndFinishNow());
}

TEST_F(SphinxRecognitionTest, CancelAfterTheInputEndedInTheMiddleOfSpeechRunsNoFinalSearch) {
  auto audio = readRecording("goforward.raw");
  audio.resize(static_cast<std::size_t>(kRate * 3 / 2));
  offer(audio);
  // The input ends before any result is read, so the decoder can reach the end of input while the
  // utterance is still open.
  inputs_.producer.finish();
  std::optional<SpeechTranscriber::Result> first;
  runOnMain([&]() -> asio::awaitable<void> { first = co_await transcriber_->results().next(); }());
  ASSERT_TRUE(first.has_value());
  // Time for the decoder to reach the end of the input; it must wait there
  // for a finalization instead of ending the utterance by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  runOnMain(engine_->cancelAndFinishNow());
  const auto delivered = collect();
  EXPECT_FALSE(delivered.transcriptionError.has_value());
  EXPECT_TRUE(delivered.finalTexts().empty());
  // With no final search, the test expects no speech end, so every detection that did arrive is a
  // speech start.
  for (const auto& detection : delivered.detections) EXPECT_TRUE(detection.speechDetected);
}

TEST_F(SphinxRecognitionTest, SilenceAloneGivesNoResult) {
  // Two seconds of zeros, or 32000 samples.
  offer(std::vector<std::int16_t>(static_cast<std::size_t>(kRate * 2), 0));
  finalize();
  const auto delivered = collect();
  EXPECT_TRUE(delivered.transcriptions.empty());
  EXPECT_TRUE(delivered.detections.empty());
  runOnMain(engine_->cancelAndFinishNow());  // allowed after a finalization
}

TEST_F(SphinxRecognitionTest, InputInAnotherFormatFailsBothSequencesAndTheFinalization) {
  const auto audio = readRecording("goforward.raw");
  // The first 8000 samples, 0.5 s, in the prepared format.
  offer(std::vector<std::int16_t>(audio.begin(), audio.begin() + 8000));
  const auto otherFormat =
      platform::AVAudioFormat::initWithCommonFormat(platform::AVAudioCommonFormat::pcmFormatInt16, 8'000.0, 1, false);
  // An 800-sample input in 8 kHz format, placed at 8000/16000 s; it is enqueued, and its failure
  // shows only later.
  ASSERT_EQ(inputs_.producer.offer(inputOf(audio.data(), 800, 8000, otherFormat)), runtime::OfferResult::enqueued);
  // Inputs after the failure are still taken, never refused.
  offer(std::vector<std::int16_t>(audio.begin() + 8000, audio.end()), 8000);
  inputs_.producer.finish();
  // The failure reaches the finalization as unsupportedInput.
  const auto error = errorOf(engine_->finalizeAndFinishThroughEndOfInput());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "sayro.sphinx");
  EXPECT_EQ(error->code(), code(SphinxErrorCode::unsupportedInput));

  const auto delivered = collect();
  ASSERT_TRUE(delivered.transcriptionError.has_value());
  EXPECT_EQ(delivered.transcriptionError->code(), code(SphinxErrorCode::unsupportedInput));
  // Only the transcription error's code is checked; the detection sequence must simply have failed
  // too.
  ASSERT_TRUE(delivered.detectionError.has_value());
  EXPECT_TRUE(delivered.finalTexts().empty());
}

TEST(SphinxDetectorTest, DetectorThatReportsNothingDeliversNothingButEnds) {
  auto transcriber = transcriberFor("en_US");
  // A detector with reportResults false.
  auto detector = mediumDetector(false);
  auto engine = platform::sphinx::makeSphinxBackend()->makeAnalyzer({transcriber, detector});
  auto inputs = runtime::makeStream<AnalyzerInput>(runtime::kUnboundedStream);
  const auto audio = readRecording("goforward.raw");
  runOnMain([&]() -> asio::awaitable<void> {
    co_await engine->prepareToAnalyze(analyzerFormat());
    co_await engine->start(inputs.consumer);
    // The recording goes in two halves, the second starting where the first ends; the offer
    // results are not checked here.
    inputs.producer.offer(inputOf(audio.data(), audio.size() / 2, 0));
    inputs.producer.offer(inputOf(audio.data() + audio.size() / 2, audio.size() - audio.size() / 2,
                                  static_cast<std::int64_t>(audio.size() / 2)));
    inputs.producer.finish();
    co_await engine->finalizeAndFinishThroughEndOfInput();
    // The detection sequence ends with no element even though the recording holds speech.
    EXPECT_FALSE(co_await detector->results().next());
    std::string finalText;
    while (auto result = co_await transcriber->results().next()) {
      if (result->isFinal) finalText = result->text;
    }
    EXPECT_EQ(finalText, "go forward ten meters");
  }());
}

}  // namespace

namespace {

// What an analyzer delivered for the same audio, whatever its inputs.
struct Transcript {
  // Each transcription keeps its text, final flag, and start and end in samples; each detection
  // keeps its speech flag, start and end.
  std::vector<std::tuple<std::string, bool, std::int64_t, std::int64_t>> transcriptions;
  std::vector<std::tuple<bool, std::int64_t, std::int64_t>> detections;
  // Defaulted equality compares every tuple, progressive results and times included.
  bool operator==(const Transcript&) const = default;
};

// Failure messages show only the transcriptions, one per line.
void PrintTo(const Transcript& transcript, std::ostream* out) {
  for (const auto& [text, final, start, end] : transcript.transcriptions) {
    *out << "\n  " << (final ? "final " : "progressive ") << start << "-" << end << " \"" << text << "\"";
  }
}

class SphinxInputSizeTest : public ::testing::Test {
 protected:
  // goforward.raw then something.raw, in inputs of `chunk` samples, all at
  // once through an unbounded input sequence or, given an interval, that far
  // apart through one of 16; every offer must be taken.
  Transcript recognize(std::size_t chunk, std::chrono::microseconds interval = {}) {
    auto audio = readRecording("goforward.raw");
    const auto second = readRecording("something.raw");
    audio.insert(audio.end(), second.begin(), second.end());

    auto transcriber = transcriberFor("en_US");
    auto detector = mediumDetector();
    auto engine = platform::sphinx::makeSphinxBackend()->makeAnalyzer({transcriber, detector});
    // With an interval, the inputs go through a default-capacity sequence of 16; without one, they
    // go through an unbounded sequence. The test expects every offer to be taken either way.
    auto inputs = runtime::makeStream<AnalyzerInput>(interval.count() > 0 ? runtime::kDefaultStreamCapacity
                                                                           : runtime::kUnboundedStream);
    runOnMain(engine->prepareToAnalyze(analyzerFormat()));
    runOnMain(engine->start(inputs.consumer));
    const auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    for (std::size_t offset = 0; offset < audio.size(); offset += chunk, ++sent) {
      // Each offer is scheduled from the start time rather than from the previous offer, so delays
      // do not add up: input n goes out at started + n × interval, and a zero interval sends them
      // all at once.
      std::this_thread::sleep_until(started + interval * sent);
      const auto count = std::min(chunk, audio.size() - offset);
      // EXPECT rather than ASSERT, so a refused input is reported with its number and the
      // remaining inputs are still sent.
      EXPECT_EQ(inputs.producer.offer(inputOf(audio.data() + offset, count, static_cast<std::int64_t>(offset))),
                runtime::OfferResult::enqueued)
          << "input " << sent << " refused";
    }
    inputs.producer.finish();
    runOnMain(engine->finalizeAndFinishThroughEndOfInput());
    Transcript transcript;
    // Both sequences are read only after the finalization has returned: transcriptions first, then
    // detections.
    runOnMain([&]() -> asio::awaitable<void> {
      while (auto result = co_await transcriber->results().next()) {
        transcript.transcriptions.emplace_back(result->text, result->isFinal, result->range.start.value,
                                               platform::CMTimeRangeGetEnd(result->range).value);
      }
      while (auto result = co_await detector->results().next()) {
        transcript.detections.emplace_back(result->speechDetected, result->range.start.value,
                                           platform::CMTimeRangeGetEnd(result->range).value);
      }
    }());
    return transcript;
  }
};

// The engine sees the audio on one grid of the run's samples: the inputs'
// sizes change nothing, progressive results included.
TEST_F(SphinxInputSizeTest, SameAudioGivesTheSameResultsWhateverTheInputSizes) {
  // The 2048-sample run is the reference and must hold exactly two finals, one for each recording.
  const auto reference = recognize(2048);
  ASSERT_EQ(std::count_if(reference.transcriptions.begin(), reference.transcriptions.end(),
                          [](const auto& result) { return std::get<1>(result); }),
            2);
  // Inputs of 10 ms, 62.5 ms, 100 ms, 0.5 s and 2 s must each reproduce the reference exactly.
  for (const std::size_t chunk : {160u, 1000u, 1600u, 8000u, 32000u}) {
    EXPECT_EQ(recognize(chunk), reference) << chunk << " samples an input";
  }
}

// 10 ms inputs offered at twice the pace of speech into an input sequence of
// 16, which holds 80 ms of slack: the analyzer keeps taking them while the
// engine searches at the end of the first utterance, so none is refused.
TEST_F(SphinxInputSizeTest, InputsAreTakenWhileTheEngineEndsAnUtterance) {
  const auto reference = recognize(2048);
  // 160 samples every 5000 µs are compared against an unpaced reference, so neither pacing nor the
  // bounded sequence may change any result.
  EXPECT_EQ(recognize(160, std::chrono::microseconds(5000)), reference);
}

}  // namespace
