#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "pairing/paired_devices.hpp"
#include "pairing/secret_store.hpp"

namespace dovrel::pairing {

inline constexpr std::string_view kPairingLogTarget = "dovrel_print_agent_lib::pairing";

inline constexpr std::int64_t kPairingCodeValidityMs = 600'000;
inline constexpr std::string_view kDefaultDeviceLabel = "Dovrel Web App";

// The one pairing code in progress.
struct PendingPairing {
  std::string code;
  std::int64_t expires_at_ms = 0;
};

// What the settings window shows when pairing starts.
struct PairingCodeView {
  std::string pairing_code;
  std::int64_t expires_at_ms = 0;

  bool operator==(const PairingCodeView&) const = default;
};

// A paired device as the settings window sees it: its record without the token hash.
struct PairedDeviceView {
  std::string device_id;
  std::string label;
  std::optional<std::string> cafe_id;
  std::optional<std::string> shop_id;
  std::int64_t created_at_ms = 0;
  std::int64_t last_used_at_ms = 0;

  bool operator==(const PairedDeviceView&) const = default;
};

// A device made by a successful pairing, with the only copy of its token.
struct RedeemedDevice {
  std::string device_id;
  std::string token;
};

// The pairing state of the agent: the paired devices, at most one pending pairing code,
// and the credential store that every change of the list is written through at once.
// Shared by the WebSocket connections and the settings window; one mutex guards the list
// and the pending code together, held across each operation's credential write.
class PairingManager {
 public:
  // Logs how many devices it starts with.
  PairingManager(std::unique_ptr<SecretStore> store, PairedDeviceList devices);

  PairingManager(const PairingManager&) = delete;
  PairingManager& operator=(const PairingManager&) = delete;

  // Issues a fresh code valid for ten minutes; a code that was pending is dropped.
  PairingCodeView generate_pairing_code();

  // Turns the pending code into a new paired device. The code is compared after both sides
  // lost their white space and were upper-cased; it is valid up to and including the
  // millisecond of its expiry and is used up by a successful pairing.
  Result<RedeemedDevice> redeem_pairing_code(std::string_view code,
                                             std::optional<std::string> cafe_id,
                                             std::optional<std::string> shop_id,
                                             std::optional<std::string> label);

  // The id of the first device whose token hash matches, with its last-used time updated.
  std::optional<std::string> authenticate_token(std::string_view token);

  // A new token for the device; the old one stops working once the new one is saved.
  Result<std::string> refresh_device_token(std::string_view device_id);

  // Removes the device; its token stops working at once, even when the save fails.
  Status revoke_paired_device(std::string_view device_id);

  std::vector<PairedDeviceView> paired_device_views() const;
  bool is_device_paired(std::string_view device_id) const;

 private:
  const std::unique_ptr<SecretStore> store_;
  mutable std::mutex mutex_;
  PairedDeviceList devices_;
  std::optional<PendingPairing> pending_;
};

// Loads the stored list through `store` and builds the manager on it with no pending code.
std::shared_ptr<PairingManager> make_pairing_manager(std::unique_ptr<SecretStore> store);

}  // namespace dovrel::pairing
