#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace dovrel::test {

// A cupsd of the test's own, with its configuration, spool, logs and a Unix socket under a
// temporary directory, and a backend "dovrelsink" that stores each job's bytes in a file.
// While it lives, CUPS_SERVER names its socket (for this thread and every thread started
// later), so the spooler transport talks to it. It runs as the invoking user, root or not.
class PrivateCupsd {
 public:
  // Starts cupsd and waits until it answers; throws std::runtime_error with its log when
  // it does not.
  PrivateCupsd();
  // Stops cupsd by its process id and puts CUPS_SERVER back as it was.
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  const std::filesystem::path& socket_path() const { return socket_; }

  // Adds an enabled raw queue (no PPD, no filters) whose jobs reach the test backend.
  void add_raw_queue(const std::string& queue);

  // Runs a CUPS administration command against this server, e.g. {"cupsdisable", "Q"}
  // (the "-h <socket>" option is added); throws when it fails.
  void admin(const std::vector<std::string>& command) const;

  // Lines the backend writes to cupsd at the start of each later job of the queue, such
  // as "STATE: +media-empty".
  void set_backend_messages(const std::string& queue, std::string_view lines) const;

  // The bytes of the queue's oldest job not taken yet, once the backend has stored all of
  // them; nothing when none arrives within the time-out.
  std::optional<std::string> take_job(const std::string& queue,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Stops cupsd now (the destructor then only restores the environment).
  void stop();

 private:
  std::filesystem::path queue_dir(const std::string& queue) const;

  TempDir dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::optional<std::string> previous_server_;
  std::set<std::filesystem::path> taken_;
};

}  // namespace dovrel::test
