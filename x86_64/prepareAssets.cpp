// The "prepare" mode: reserve the locale, download and install its assets
// when the platform offers a request, and report them ready.
#include "x86_64/prepareAssets.h"

#include "x86_64/ProbeError.h"
#include "x86_64/output.h"

namespace sayro {

using platform::AssetInventory;

namespace {

// Braced lists stay out of coroutine bodies: GCC 12 miscompiles them there.
platform::ModuleList onlyModule(const std::shared_ptr<platform::SpeechTranscriber>& transcriber) {
  return {transcriber};
}

void writeReady(const platform::Locale& locale) {
  output("availability", {{"locale", locale.identifier()}, {"state", "ready"}});
}

}  // namespace

asio::awaitable<void> prepareAssets(std::shared_ptr<platform::SpeechTranscriber> transcriber,
                                    const platform::Locale& locale) {
  // A false answer changes nothing: the status query below decides.
  co_await AssetInventory::reserve(locale);

  auto request = co_await AssetInventory::assetInstallationRequest(onlyModule(transcriber));
  if (request) {
    output("preparing");
    co_await request->downloadAndInstall();
    request.reset();
  }

  auto status = co_await AssetInventory::status(onlyModule(transcriber));
  if (status != AssetInventory::Status::installed) throw ProbeError::needsAssets;
  writeReady(locale);
}

}  // namespace sayro
