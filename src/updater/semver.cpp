/*
 * Parses strictly formed semantic version text and orders versions by precedence. parse works from
 * the right: first the build metadata after the first '+', then the pre-release after the first
 * '-' in what remains, and then exactly three dot-separated numbers. The comparison looks at the
 * three numbers first, then at whether a pre-release is present, then at the identifiers pair by
 * pair, and last at how many identifiers each version has.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace dovrel::updater {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // "0" is accepted but "01" is not. from_chars reports an error for a number too large for 64
  // bits, so "18446744073709551616" gives nothing.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and an empty text gives one empty piece. An
// empty pre-release or build part therefore fails is_identifier.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

// Pre-release identifiers: numbers compare as numbers and below any text, texts in ASCII
// order; a longer list wins when all before are equal.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = is_digits(a);
  const bool b_number = is_digits(b);
  if (a_number && b_number) {
    // With no leading zeros, a longer number is larger: "9" is below "10". Numbers of equal length
    // compare as text, so "12" is below "21".
    if (a.size() != b.size())
      return a.size() <=> b.size();  // no leading zeros, so the longer is the larger
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  // The '+' is split off first, so a hyphen in the build metadata is not taken as a pre-release.
  // "1.0.0+build-7" has the build "build-7" and no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view part : split(build, '.')) {
      if (!is_identifier(part))
        return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first '-' separates the pre-release, and later hyphens belong to its identifiers:
  // "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(text.substr(dash + 1), '.')) {
      // A numeric identifier with a leading zero, as in "1.0.0-01", is rejected, while "0a" is
      // accepted because it is not all digits.
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part.front() == '0'))
        return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3)
    return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch)
    return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  // The tuple compares field by field: in 0.10.0 against 0.9.0 the minor numbers decide, and 10 >
  // 9.
  if (const auto c =
          std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0)
    return c;
  // A release is newer than every pre-release of it.
  if (pre_release.empty() || other.pre_release.empty())
    return other.pre_release.size() == pre_release.size() ? std::strong_ordering::equal
           : pre_release.empty()                          ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
  const std::size_t common = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0)
      return c;
  }
  // When every shared identifier is equal, the longer list is newer: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return pre_release.size() <=> other.pre_release.size();
}

}  // namespace dovrel::updater
