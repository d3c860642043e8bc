// The driver: reads mode and language, arms the watchdog, checks that
// transcription is available for the language, and hands over to the mode.
#include "x86_64/NativeSpeech.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "platform/Locale.h"
#include "platform/Speech.h"
#include "x86_64/ProbeError.h"
#include "x86_64/output.h"
#include "x86_64/prepareAssets.h"
#include "x86_64/recognize.h"
#include "x86_64/watchdog.h"

namespace sayro {

namespace {

using platform::AssetInventory;
using platform::SpeechTranscriber;

void writeUnsupported() {
  output("availability", {{"reason", "当前系统或语言不支持原生识别"}, {"state", "unsupported"}});
}

// Braced lists stay out of coroutine bodies: GCC 12 miscompiles them there.
platform::ModuleList onlyModule(const std::shared_ptr<SpeechTranscriber>& transcriber) { return {transcriber}; }

void writeAssetState(const platform::Locale& locale, AssetInventory::Status status) {
  output("availability", {{"locale", locale.identifier()},
                          {"state", status == AssetInventory::Status::installed ? "ready" : "needs-assets"}});
}

asio::awaitable<void> probe(const std::shared_ptr<SpeechTranscriber>& transcriber, const platform::Locale& locale) {
  auto status = co_await AssetInventory::status(onlyModule(transcriber));
  writeAssetState(locale, status);
}

// The language the recognition run reports: the identifier with "-" for "_".
std::string runLanguage(const platform::Locale& locale) {
  std::string language = locale.identifier();
  std::replace(language.begin(), language.end(), '_', '-');
  return language;
}

// Everything after the watchdog is armed. Returns normally after the run's
// last event; throws whatever stopped it. The transcriber and the locales
// are gone by the time an error leaves.
asio::awaitable<void> run(const std::string& mode, const std::string& language) {
  if (!SpeechTranscriber::isAvailable()) {
    writeUnsupported();
    co_return;
  }
  std::optional<platform::Locale> supported;
  {
    platform::Locale requested(language);
    supported = co_await SpeechTranscriber::supportedLocale(requested);
  }
  if (!supported) {
    writeUnsupported();
    co_return;
  }
  auto transcriber =
      std::make_shared<SpeechTranscriber>(*supported, SpeechTranscriber::Preset::timeIndexedProgressiveTranscription);
  if (mode == "probe") {
    co_await probe(transcriber, *supported);
  } else if (mode == "prepare") {
    co_await prepareAssets(transcriber, *supported);
  } else if (mode == "recognize") {
    co_await recognize(transcriber, runLanguage(*supported));
  } else {
    throw ProbeError::invalidInput;
  }
}

}  // namespace

std::chrono::seconds timeLimit(std::string_view mode) {
  if (mode == "prepare") return std::chrono::seconds(600);
  if (mode == "recognize") return std::chrono::seconds(150);
  return std::chrono::seconds(15);
}

asio::awaitable<void> NativeSpeech::main(std::vector<std::string> arguments) {
  const std::string mode = arguments.size() > 1 ? arguments[1] : "probe";
  auto watchdog = startWatchdog(timeLimit(mode));
  const std::string language = arguments.size() > 2 ? arguments[2] : "zh-CN";

  std::exception_ptr failure;
  try {
    co_await run(mode, language);
  } catch (...) {
    failure = std::current_exception();
  }
  // The run's frame, and with it the transcriber and the locale, is gone.
  if (failure) errorExit(std::move(failure));
  watchdog.cancel();
}

}  // namespace sayro
