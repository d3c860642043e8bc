// The model table and locale equivalence through ICU's canonical forms.
#include "platform/sphinx/ModelCatalogue.h"

#include <unicode/locid.h>

#include <array>
#include <system_error>

namespace platform::sphinx {

namespace {

// One supported locale; modelFor() joins folder to the root, the three model names to that folder,
// and each acousticModelFiles name to the acoustic model folder.
struct CatalogueEntry {
  const char* identifier;  // as the platform writes it
  const char* folder;      // under the model root
  const char* acousticModel;
  const char* languageModel;
  const char* dictionary;
  std::array<const char*, 7> acousticModelFiles;
};

// Lookup walks this table in order and takes the first entry whose key matches, so a later entry
// with an equal key is never reached.
constexpr std::array kCatalogue = {
    CatalogueEntry{"en_US",
                   "en-us",
                   "en-us",
                   "en-us.lm.bin",
                   "cmudict-en-us.dict",
                   {"feat.params", "mdef", "means", "noisedict", "sendump", "transition_matrices", "variances"}},
};

// Language, script and region with the likely ones filled in, so that "en"
// and "en-Latn-US" meet en_US; nothing for an identifier without a language
// (ICU would otherwise read "" and "und" as English).
struct LocaleKey {
  std::string language;
  std::string script;
  std::string country;
  bool operator==(const LocaleKey&) const = default;
};

std::optional<LocaleKey> keyOf(const std::string& identifier) {
  if (identifier.empty()) return std::nullopt;
  icu::Locale locale = icu::Locale::createCanonical(identifier.c_str());
  // An empty language after canonicalizing means the identifier names none, and it is refused
  // before likely subtags could fill one in.
  if (locale.isBogus() || *locale.getLanguage() == '\0') return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  locale.addLikelySubtags(status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  return LocaleKey{locale.getLanguage(), locale.getScript(), locale.getCountry()};
}

const CatalogueEntry* entryFor(const std::string& requested) {
  const auto key = keyOf(requested);
  if (!key) return nullptr;
  for (const auto& entry : kCatalogue) {
    // Optionals are compared here, so an entry whose own identifier gives no key never matches a
    // request.
    if (keyOf(entry.identifier) == key) return &entry;
  }
  return nullptr;
}

}  // namespace

std::filesystem::path ModelCatalogue::defaultRoot() { return "/usr/share/pocketsphinx/model"; }

ModelCatalogue::ModelCatalogue(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<Locale> ModelCatalogue::equivalentLocale(const std::string& requested) const {
  // The catalogue's identifier is returned, not the requested one: "en" gives a Locale built from
  // "en_US".
  if (const auto* entry = entryFor(requested)) return Locale(entry->identifier);
  return std::nullopt;
}

std::optional<ModelFiles> ModelCatalogue::modelFor(const Locale& locale) const {
  const auto* entry = entryFor(locale.identifier());
  if (!entry) return std::nullopt;
  const auto folder = root_ / entry->folder;
  ModelFiles model{folder / entry->acousticModel, folder / entry->languageModel, folder / entry->dictionary, {}};
  // Each entry yields nine required paths: its seven acoustic files, then the language model and
  // the dictionary.
  for (const char* file : entry->acousticModelFiles) model.required.push_back(model.acousticModel / file);
  model.required.push_back(model.languageModel);
  model.required.push_back(model.dictionary);
  return model;
}

bool ModelCatalogue::isInstalled(const ModelFiles& model) {
  for (const auto& file : model.required) {
    std::error_code error;
    // A missing, non-regular, unreadable or empty file makes the model count as not installed, and
    // the first such file ends the check.
    if (!std::filesystem::is_regular_file(file, error)) return false;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size == 0) return false;
  }
  return true;
}

}  // namespace platform::sphinx
