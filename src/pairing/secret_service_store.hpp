#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "pairing/secret_store.hpp"

namespace dovrel::pairing {

// The credential store on Linux: one item of the desktop's Secret Service (GNOME Keyring,
// KeePassXC, ...) reached over the session bus, with the attributes service =
// "com.dovrel.printagent" and account = "paired_devices", saved into the default
// collection. Every call opens the service anew and nothing is kept between calls; no call
// ever asks the user to unlock anything, so a locked keyring is reported as a failure.
// Only a save into a desktop that has no keyring yet makes the service ask for a new
// keyring's password; such a prompt is dismissed when nobody has answered it within the
// prompt limit, since the caller (a pairing page, the settings window) waits meanwhile.
//
// Errors: "Couldn't access platform storage: ..." when no session bus or no Secret Service
// can be reached, "Platform failure: ..." for every other failure, the Secret Service's or
// D-Bus's own message inside.
class SecretServiceStore final : public SecretStore {
 public:
  // Time enough for a person at the desk to choose a password.
  static constexpr std::chrono::milliseconds kPromptLimit{std::chrono::minutes(2)};

  explicit SecretServiceStore(std::chrono::milliseconds prompt_limit = kPromptLimit)
      : prompt_limit_(prompt_limit) {}

  Result<std::optional<std::string>> load() override;
  Status save(std::string_view text) override;
  Status remove() override;

 private:
  std::chrono::milliseconds prompt_limit_;
};

}  // namespace dovrel::pairing
