/*
 * Reads a release manifest from JSON text and picks out this platform's package. The text is
 * parsed with a depth limit, the top-level record is matched for "version" and "platforms", and
 * the version string must parse as a semantic version. Within "platforms", only the key named by
 * `platform` is looked up, and its entry is read as a URL and a signature text. Errors point at
 * the offending node through json::error_at. platform_key is fixed when the program is built, and
 * the build fails on any other processor.
 */
#include "updater/manifest.hpp"

#include <fmt/format.h>

#include "json/read.hpp"

namespace dovrel::updater {

namespace {

// Deep enough for every manifest we write; a document nested deeper is not one of ours.
constexpr std::size_t kMaxManifestDepth = 16;

Result<ReleasePackage> read_package(const json::Node& node) {
  static constexpr json::FieldSpec fields[] = {{"url"}, {"signature"}};
  // The values come back in the order of the field specification: values[0] is "url" and values[1]
  // is "signature".
  const auto values = DOVREL_TRY(json::match_record(node, fields, "struct ReleasePackage"));
  std::string url = DOVREL_TRY(json::read_string(*values[0]));
  std::string signature = DOVREL_TRY(json::read_string(*values[1]));
  return ReleasePackage{std::move(url), std::move(signature)};
}

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "no update platform name for this processor"
#endif
}

Result<ReleaseManifest> read_manifest(std::string_view text, std::string_view platform) {
  // The depth limit rejects a document nested too deeply before any record is matched.
  const json::Node document = DOVREL_TRY(json::parse(text, json::ParseOptions{kMaxManifestDepth}));
  static constexpr json::FieldSpec fields[] = {{"version"}, {"platforms"}};
  const auto values = DOVREL_TRY(json::match_record(document, fields, "struct ReleaseManifest"));
  const json::Node& version_node = *values[0];
  std::string version_text = DOVREL_TRY(json::read_string(version_node));
  auto version = SemanticVersion::parse(version_text);
  // The text is kept as it came, next to its parsed form. "0.2.0" passes, while "v0.2.0" fails
  // with an error placed at the version node.
  if (!version)
    return fail(json::error_at(
        version_node,
        fmt::format("invalid value: string \"{}\", expected a semantic version", version_text)));

  const json::Node& platforms = *values[1];
  if (!platforms.is_object())
    return fail(json::error_at(
        platforms, fmt::format("invalid type: {}, expected a map", json::describe(platforms))));
  // This list is not static because the key is only known at run time. entry[0] is checked for
  // null below: a manifest without this platform gives a manifest with no package rather than an
  // error.
  const json::FieldSpec ours[] = {{platform, true}};
  const auto entry = DOVREL_TRY(json::match_record(platforms, ours, "a map"));
  ReleaseManifest manifest{std::move(version_text), *std::move(version), std::nullopt};
  if (entry[0] != nullptr)
    manifest.package = DOVREL_TRY(read_package(*entry[0]));
  return manifest;
}

}  // namespace dovrel::updater
