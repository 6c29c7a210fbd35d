#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "pairing/secret_store.hpp"

namespace dovrel::pairing {

inline constexpr std::string_view kStoreLogTarget = "dovrel_print_agent_lib::pairing::store";

// One paired device. The fields' order is the order of the keys in the stored text. Only
// the hash of the device's token is kept, never the token.
struct PairedDeviceRecord {
  std::string device_id;
  std::string token_hash;
  std::string label;
  std::optional<std::string> cafe_id;
  std::optional<std::string> shop_id;
  std::int64_t created_at_ms = 0;
  std::int64_t last_used_at_ms = 0;

  bool operator==(const PairedDeviceRecord&) const = default;
};

using PairedDeviceList = std::vector<PairedDeviceRecord>;

// The stored document (`PairingData`) both ways: {"devices":[...]} written compactly with
// each record's keys in field order and null for an absent id; read strictly, where any
// fault makes the whole text unreadable.
std::string write_pairing_data(std::span<const PairedDeviceRecord> devices);
Result<PairedDeviceList> read_pairing_data(std::string_view text);

// Writes the whole list through the store; the store's result is the result.
Status persist_devices(SecretStore& store, std::span<const PairedDeviceRecord> devices);

// The list to start with. Never fails: a store that cannot be read or a text that cannot
// be understood gives an empty list and a warning, and leaves the stored text alone.
PairedDeviceList load_paired_devices(SecretStore& store);

}  // namespace dovrel::pairing
