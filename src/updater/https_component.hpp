#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "updater/component.hpp"

namespace dovrel::updater {

inline constexpr std::uint64_t kMaxPackageBytes = 200ull << 20;
inline constexpr std::uint64_t kMaxManifestBytes = 512ull << 10;

struct HttpsComponentOptions {
  // The certificate authorities to trust instead of the system's store. Only tests set
  // it; no environment variable or file reaches it.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds stall_timeout{30'000};
  long max_redirects = 5;
  std::uint64_t max_manifest_bytes = kMaxManifestBytes;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // The program file an update replaces and restarts, and the arguments it restarts with;
  // the running program's own when left empty.
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

// The update component on Linux: the manifest and the package over HTTPS with the
// system's certificate store, minisign signatures checked with libsodium, the running
// executable replaced in one rename, and the restart by exec.
class HttpsUpdateComponent final : public UpdateComponent {
 public:
  // Fails when the running program's file or command line cannot be found out.
  static Result<std::shared_ptr<HttpsUpdateComponent>> create(HttpsComponentOptions options = {});

  Result<std::unique_ptr<Updater>> make_updater(UpdaterSettings settings) override;
  Status restart() override;

  const std::filesystem::path& executable() const { return options_.executable; }

 private:
  explicit HttpsUpdateComponent(HttpsComponentOptions options) : options_(std::move(options)) {}
  HttpsComponentOptions options_;
};

}  // namespace dovrel::updater
