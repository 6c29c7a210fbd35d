#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::updater {

// A semantic version (MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional
// build metadata after "+"), ordered by precedence: 0.10.0 is newer than 0.9.0, and a
// pre-release is older than its release. Build metadata takes no part in the order.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers
  std::string build;

  // Only the strict form: numbers without leading zeros, identifiers of ASCII letters,
  // digits and hyphens, none empty. Nothing for every other text.
  static std::optional<SemanticVersion> parse(std::string_view text);

  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }
};

}  // namespace dovrel::updater
