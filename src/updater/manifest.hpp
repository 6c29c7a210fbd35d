#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "updater/semver.hpp"

namespace dovrel::updater {

// The release manifest the update endpoints serve, a JSON document of our own:
//   {"version": "0.2.0",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "untrusted comment: ..."}}}
// `signature` holds the whole text of the package's minisign signature file. Other keys,
// and the entries of other platforms, are not read.

struct ReleasePackage {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  std::string version_text;
  SemanticVersion version;
  std::optional<ReleasePackage> package;  // this platform's, when the manifest has one
};

// The platform names this build looks for: "linux-" and the processor architecture
// ("x86_64", "aarch64", ...).
std::string_view platform_key();

Result<ReleaseManifest> read_manifest(std::string_view text,
                                      std::string_view platform = platform_key());

}  // namespace dovrel::updater
