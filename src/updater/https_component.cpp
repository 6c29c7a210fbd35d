/*
 * Implements the HTTPS updater. The component checks settings and builds an HttpsUpdater, which
 * walks one release through check, download, verify and install, each step needing what the one
 * before left in its state: check fills release_, download fills package_ and clears verified_,
 * verify sets verified_, and install hands the package to replace_executable and keeps the
 * PreviousProgram for put_back_previous. Restart execs the configured executable with the
 * configured arguments, both taken from the running process when create got none.
 */
#include "updater/https_component.hpp"

#include <fmt/format.h>

#include <span>

#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"
#include "updater/server_text.hpp"

namespace dovrel::updater {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A signed file that is not a program for this system would leave no runnable agent
// behind once installed.
bool looks_like_a_program(std::string_view content) {
  // An ELF binary begins with byte 0x7F then "ELF", a script with "#!"; anything else is refused
  // even though its signature checked out.
  return content.starts_with("\177ELF") || content.starts_with("#!");
}

class HttpsUpdater final : public Updater {
 public:
  HttpsUpdater(const HttpsComponentOptions& options, MinisignPublicKey key,
               std::vector<Url> endpoints, SemanticVersion current, std::string user_agent)
      : options_(options),
        key_(key),
        endpoints_(std::move(endpoints)),
        current_(std::move(current)),
        user_agent_(std::move(user_agent)) {}

  Result<std::optional<AvailableUpdate>> check() override {
    std::string last_error;
    for (const Url& endpoint : endpoints_) {
      // Both an unreachable address and a manifest that does not parse count as failures here and
      // move on to the next endpoint.
      auto manifest = fetch_manifest(endpoint.text);
      if (!manifest) {
        // The next address may answer; the last failure is the one reported.
        last_error = std::move(manifest.error());
        continue;
      }
      // The first manifest that parses decides: with current 1.4.0, a manifest offering 1.4.0 or
      // older ends the check with nothing, and later endpoints are not asked.
      if (manifest->version <= current_)
        return std::nullopt;
      // A newer release without a package for this platform is an error, not nothing, and also
      // ends the search.
      if (!manifest->package)
        return fail(
            fmt::format("the update manifest from {} offers version {} but no package for {}",
                        endpoint.text, server_text(manifest->version_text), platform_key()));
      // Kept for download and verify, which take the package's address and signature from it.
      release_ = *std::move(manifest);
      return AvailableUpdate{release_->version_text};
    }
    // Reached only when every endpoint failed; make_updater refuses an empty endpoint list, so
    // last_error holds the final endpoint's failure.
    return fail(std::move(last_error));
  }

  Status download(const ChunkCallback& on_chunk) override {
    if (!release_)
      return fail("no update to download");
    // Dropped before the fetch, so a failed download leaves no package and verify refuses to run.
    package_.reset();
    package_ = DOVREL_TRY(
        fetch_https(release_->package->url, fetch_options(options_.max_package_bytes), on_chunk));
    // A new package is unverified even if the one before it passed, so install always needs a
    // fresh verify.
    verified_ = false;
    return {};
  }

  Status verify() override {
    if (!package_)
      return fail("no downloaded update package to verify");
    if (auto checked = verify_minisign(bytes_of(*package_), release_->package->signature, key_);
        !checked)
      return fail(fmt::format("the update package from {} failed its signature check: {}",
                              server_text(release_->package->url), checked.error()));
    verified_ = true;
    return {};
  }

  Status install() override {
    if (!package_ || !verified_)
      return fail("no verified update package to install");
    // Runs after the signature check, so only a signed file of the wrong kind reaches this
    // refusal.
    if (!looks_like_a_program(*package_))
      return fail(fmt::format("the update package from {} is not a program for this system",
                              server_text(release_->package->url)));
    // The package and the verified flag are dropped whether or not the replace worked, so another
    // attempt needs a new download and verify; any error is returned only after that.
    auto installed = replace_executable(options_.executable, *package_);
    package_.reset();
    verified_ = false;
    previous_ = DOVREL_TRY(std::move(installed));
    return {};
  }

  Status put_back_previous() override {
    if (!previous_)
      return fail("no replaced program to put back");
    // PreviousProgram keeps the old file open, so its content stays readable after the path was
    // replaced.
    return previous_->put_back();
  }

 private:
  // The manifest and the package share every fetch setting except the size limit.
  FetchOptions fetch_options(std::uint64_t max_bytes) const {
    return FetchOptions{options_.ca_file,
                        options_.connect_timeout,
                        options_.stall_timeout,
                        options_.max_redirects,
                        max_bytes,
                        user_agent_};
  }

  Result<ReleaseManifest> fetch_manifest(const std::string& url) const {
    const std::string text =
        DOVREL_TRY(fetch_https(url, fetch_options(options_.max_manifest_bytes)));
    auto manifest = read_manifest(text);
    if (!manifest)
      return fail(fmt::format("the update manifest from {} is not valid: {}", url,
                              server_text(manifest.error())));
    return manifest;
  }

  const HttpsComponentOptions options_;
  const MinisignPublicKey key_;
  const std::vector<Url> endpoints_;
  const SemanticVersion current_;
  const std::string user_agent_;
  std::optional<ReleaseManifest> release_;
  std::optional<std::string> package_;
  bool verified_ = false;
  std::optional<PreviousProgram> previous_;
};

}  // namespace

Result<std::shared_ptr<HttpsUpdateComponent>> HttpsUpdateComponent::create(
    HttpsComponentOptions options) {
  // Filled from the running process, so restart runs the same program file with the same command
  // line.
  if (options.executable.empty()) {
    options.executable = DOVREL_TRY(own_executable());
  }
  if (options.arguments.empty()) {
    options.arguments = DOVREL_TRY(own_arguments());
  }
  // Built with new because the constructor is private, out of make_shared's reach.
  return std::shared_ptr<HttpsUpdateComponent>(new HttpsUpdateComponent(std::move(options)));
}

Result<std::unique_ptr<Updater>> HttpsUpdateComponent::make_updater(UpdaterSettings settings) {
  auto key = MinisignPublicKey::from_base64_file(settings.public_key);
  if (!key)
    return fail(fmt::format("the update public key cannot be used: {}", key.error()));
  if (settings.endpoints.empty())
    return fail("no update endpoint is configured");
  // fetch_https refuses non-HTTPS addresses too, redirects included; checking here fails before
  // any fetch and names the endpoint.
  for (const Url& endpoint : settings.endpoints) {
    if (endpoint.scheme != "https")
      return fail(fmt::format("the update endpoint {} is not an HTTPS address", endpoint.text));
  }
  auto current = SemanticVersion::parse(settings.current_version);
  if (!current)
    return fail(fmt::format("the application version {} is not a semantic version",
                            settings.current_version));
  // For example version 1.4.0 gives "dovrel-print-agent/1.4.0".
  std::string user_agent = fmt::format("dovrel-print-agent/{}", settings.current_version);
  return std::make_unique<HttpsUpdater>(options_, *key, std::move(settings.endpoints),
                                        *std::move(current), std::move(user_agent));
}

// On success exec replaces this process image, so a return always carries the failure.
Status HttpsUpdateComponent::restart() {
  return exec_program(options_.executable, options_.arguments);
}

}  // namespace dovrel::updater
