// The locales the backend has models for, where each model's files lie under
// the model root, and how a requested locale finds its supported equivalent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Locale.h"

namespace platform::sphinx {

struct ModelFiles {
  std::filesystem::path acousticModel;  // a folder
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;
  // Every file the engine reads; the model counts as installed when all are
  // there.
  std::vector<std::filesystem::path> required;
};

class ModelCatalogue {
 public:
  // Where Debian installs the engine's models.
  static std::filesystem::path defaultRoot();

  explicit ModelCatalogue(std::filesystem::path root);

  // The supported locale equivalent to the requested identifier ("en-US",
  // "en_US", "en"), or nothing. Reads no file.
  std::optional<Locale> equivalentLocale(const std::string& requested) const;
  // The files of the model for a locale equivalent to this one, whether
  // present or not; nothing when no model is known for it.
  std::optional<ModelFiles> modelFor(const Locale& locale) const;

  // All required files are there and none is empty (an interrupted copy
  // leaves empty files, which the engine would not survive).
  static bool isInstalled(const ModelFiles& model);

 private:
  std::filesystem::path root_;
};

}  // namespace platform::sphinx
