// A locale named by its identifier, as the platform writes it (en_US).
#pragma once

#include <string>
#include <utility>

namespace platform {

class Locale {
 public:
  explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }
  bool operator==(const Locale&) const = default;

 private:
  std::string identifier_;
};

}  // namespace platform
