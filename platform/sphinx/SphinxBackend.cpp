// Availability, locales and assets of the PocketSphinx backend. The models
// ship as Debian packages: nothing is ever downloaded, and asking about them
// reads no model.
#include "platform/sphinx/SphinxBackend.h"

#include "platform/sphinx/ModelCatalogue.h"
#include "platform/sphinx/SphinxAnalyzer.h"

namespace platform::sphinx {

namespace {

class SphinxBackend final : public SpeechBackend {
 public:
  explicit SphinxBackend(std::filesystem::path modelRoot) : catalogue_(std::move(modelRoot)) {}

  bool transcriberIsAvailable() override { return true; }

  asio::awaitable<std::optional<Locale>> supportedLocale(const Locale& requested) override {
    co_return catalogue_.equivalentLocale(requested.identifier());
  }

  // The weakest status among the transcribers' models; other modules need no
  // assets of their own.
  asio::awaitable<AssetInventory::Status> assetStatus(const ModuleList& modules) override {
    auto status = AssetInventory::Status::installed;
    for (const auto& module : modules) {
      const auto transcriber = std::dynamic_pointer_cast<SpeechTranscriber>(module);
      if (!transcriber) continue;
      const auto model = catalogue_.modelFor(transcriber->locale());
      if (!model) co_return AssetInventory::Status::unsupported;
      if (!ModelCatalogue::isInstalled(*model)) status = AssetInventory::Status::supported;
    }
    co_return status;
  }

  asio::awaitable<bool> reserve(const Locale&) override { co_return true; }

  // The packages are the only way models arrive.
  asio::awaitable<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(const ModuleList&) override {
    co_return nullptr;
  }

  std::unique_ptr<AnalyzerEngine> makeAnalyzer(const ModuleList& modules) override {
    return makeSphinxAnalyzer(catalogue_, modules);
  }

 private:
  ModelCatalogue catalogue_;
};

}  // namespace

std::unique_ptr<SpeechBackend> makeSphinxBackend() { return makeSphinxBackend(ModelCatalogue::defaultRoot()); }

std::unique_ptr<SpeechBackend> makeSphinxBackend(std::filesystem::path modelRoot) {
  return std::make_unique<SphinxBackend>(std::move(modelRoot));
}

}  // namespace platform::sphinx
