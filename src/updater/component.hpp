#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "updater/https_fetch.hpp"
#include "updater/url.hpp"

namespace dovrel::updater {

// What a run hands the update component to make an updater.
struct UpdaterSettings {
  std::string public_key;  // the base64 form of a minisign public key file
  std::vector<Url> endpoints;
  std::string current_version;  // the application's own version
};

// A newer release that a check found.
struct AvailableUpdate {
  std::string version;
};

// One update run's updater, used from one thread at a time, its steps in this order. The
// package stays inside it: only a package that it downloaded and verified itself is ever
// installed.
class Updater {
 public:
  virtual ~Updater() = default;

  // Asks the endpoints, in their order, for the release manifest; nothing when the
  // release is not newer than the running version.
  virtual Result<std::optional<AvailableUpdate>> check() = 0;
  // Downloads the package of the update that `check` found, calling `on_chunk` for every
  // chunk received.
  virtual Status download(const ChunkCallback& on_chunk) = 0;
  // Checks the downloaded package's signature against the public key.
  virtual Status verify() = 0;
  // Installs the verified package.
  virtual Status install() = 0;
  // Puts back the program that `install` replaced, when the installed one could not be
  // started.
  virtual Status put_back_previous() = 0;
};

// The update component of the application: makes updaters and restarts the application.
class UpdateComponent {
 public:
  virtual ~UpdateComponent() = default;

  // Refuses settings it cannot work with (a key that is not a minisign key, an address it
  // cannot fetch).
  virtual Result<std::unique_ptr<Updater>> make_updater(UpdaterSettings settings) = 0;
  // Starts the installed program in place of this process. Returns only when that failed.
  // Log lines still queued go with the process image: they are the caller's to flush.
  virtual Status restart() = 0;

  // The versions that were installed in this process and could not be started: installing
  // one again would only fail again. Later processes learn of them from the data directory
  // (the run keeps them there too); this memory alone holds when that cannot be written.
  void mark_unstartable(std::string_view version) {
    std::lock_guard lock(unstartable_mutex_);
    unstartable_.emplace_back(version);
  }
  bool is_unstartable(std::string_view version) const {
    std::lock_guard lock(unstartable_mutex_);
    return std::ranges::find(unstartable_, version) != unstartable_.end();
  }

 private:
  mutable std::mutex unstartable_mutex_;
  std::vector<std::string> unstartable_;
};

}  // namespace dovrel::updater
