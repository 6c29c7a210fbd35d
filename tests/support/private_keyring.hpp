#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace dovrel::test {

// A D-Bus session bus of the test's own and, unless asked otherwise, a GNOME Keyring on it
// whose login collection exists, is unlocked and is the default; both live in a home of
// their own in a temporary directory and never see the user's real session. While the
// object exists, DBUS_SESSION_BUS_ADDRESS points at that bus (and DISPLAY is unset, so that
// nothing autolaunches another); the daemons are stopped by process id when it goes.
// GLib's shared session connection outlives the bus it was made for: give each test that
// uses one its own process (support/own_process.hpp).
class PrivateKeyring {
 public:
  enum class Daemons {
    BusAndKeyring,
    BusOnly,
    // A keyring daemon that has no keyring yet, as one started with an empty password: the
    // first save asks for a new keyring's password through the desktop's prompter, which
    // shows it on a virtual display of its own where nobody answers it.
    KeyringNeverSetUp,
  };

  explicit PrivateKeyring(Daemons daemons = Daemons::BusAndKeyring);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Empty when everything started; otherwise what went wrong, with the daemons' output.
  const std::string& failure() const { return failure_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  void start(Daemons daemons);
  void stop();

  TempDir root_;
  std::filesystem::path home_;
  std::string failure_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  pid_t display_pid_ = -1;
  std::optional<std::string> old_bus_address_;
  std::optional<std::string> old_display_;
};

}  // namespace dovrel::test
