/*
 * Keeps the paired-device list and the single pending pairing code behind one mutex. The list is
 * written through the secret store after each change. Pairing draws a code, then redeem checks it
 * and adds a device with a fresh token, of which only the hash is stored. Authentication hashes a
 * presented token and looks it up in the list. A failed save is undone in redeem and refresh but
 * not in revoke, and a failed save of a last-used time is ignored.
 */
#include "pairing/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/clock.hpp"
#include "core/fatal.hpp"
#include "core/uuid.hpp"
#include "logging/log.hpp"
#include "pairing/tokens.hpp"

namespace dovrel::pairing {

PairingManager::PairingManager(std::unique_ptr<SecretStore> store, PairedDeviceList devices)
    : store_(std::move(store)), devices_(std::move(devices)) {
  // A null store stops the program here, so later uses of *store_ can assume one.
  if (!store_)
    fatal("the pairing manager needs a secret store");
  logging::info(kPairingLogTarget, "loaded paired-device list",
                {logging::number("device_count", devices_.size())});
}

std::shared_ptr<PairingManager> make_pairing_manager(std::unique_ptr<SecretStore> store) {
  PairedDeviceList devices = load_paired_devices(*store);
  return std::make_shared<PairingManager>(std::move(store), std::move(devices));
}

PairingCodeView PairingManager::generate_pairing_code() {
  std::string code = draw_pairing_code();
  // Expiry is fixed when the code is drawn: 600000 ms, ten minutes, from now.
  const std::int64_t expires_at_ms = now_ms() + kPairingCodeValidityMs;
  {
    std::lock_guard lock(mutex_);
    // This replaces any earlier pending code, so only the newest code can be redeemed.
    pending_ = PendingPairing{code, expires_at_ms};
  }
  logging::info(kPairingLogTarget, "pairing code generated, valid for 10 minutes");
  return PairingCodeView{std::move(code), expires_at_ms};
}

Result<RedeemedDevice> PairingManager::redeem_pairing_code(std::string_view code,
                                                           std::optional<std::string> cafe_id,
                                                           std::optional<std::string> shop_id,
                                                           std::optional<std::string> label) {
  const std::string submitted = normalize_pairing_code(code);

  std::lock_guard lock(mutex_);
  if (!pending_) {
    return fail("No pairing is currently in progress \u2014 start pairing from the agent first");
  }
  // The test is strictly greater-than, so a code submitted at exactly expires_at_ms is accepted.
  // An expired code is cleared, so later attempts report that no pairing is in progress.
  if (now_ms() > pending_->expires_at_ms) {
    pending_.reset();
    return fail("Pairing code has expired \u2014 start pairing again");
  }
  // A wrong code leaves the pending code in place, so the user may retry until it expires.
  if (normalize_pairing_code(pending_->code) != submitted)
    return fail("Incorrect pairing code");

  std::string token = generate_device_token();
  PairedDeviceRecord record;
  record.device_id = new_uuid_v4();
  // Only the hash is kept. The plain token leaves solely in the returned RedeemedDevice.
  record.token_hash = hash_token(token);
  record.label = label ? std::move(*label) : std::string(kDefaultDeviceLabel);
  record.cafe_id = std::move(cafe_id);
  record.shop_id = std::move(shop_id);
  record.created_at_ms = now_ms();
  record.last_used_at_ms = now_ms();
  // The id is copied before the record moves into the list, for use in the rollback and the
  // result.
  std::string device_id = record.device_id;
  devices_.push_back(std::move(record));
  // The code is used up before the save. If the save fails it stays cleared, and pairing must be
  // started again.
  pending_.reset();

  if (auto saved = persist_devices(*store_, devices_); !saved) {
    logging::error(kPairingLogTarget, "failed to persist paired-device list after pairing",
                   {logging::display("error", saved.error())});
    // The rollback matches on the new id to take out the record just appended.
    std::erase_if(devices_, [&](const PairedDeviceRecord& r) { return r.device_id == device_id; });
    return fail("Could not save pairing \u2014 please try again");
  }
  logging::info(kPairingLogTarget, "pairing completed, new device token issued",
                {logging::display("device_id", device_id)});
  return RedeemedDevice{std::move(device_id), std::move(token)};
}

std::optional<std::string> PairingManager::authenticate_token(std::string_view token) {
  const std::string hash = hash_token(token);

  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find(devices_, hash, &PairedDeviceRecord::token_hash);
  if (found == devices_.end())
    return std::nullopt;
  found->last_used_at_ms = now_ms();
  // The device has proved itself; a failed write of its last-used time must not lock it out.
  (void)persist_devices(*store_, devices_);
  return found->device_id;
}

Result<std::string> PairingManager::refresh_device_token(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  std::string token = generate_device_token();
  std::string hash = hash_token(token);

  const auto found = std::ranges::find(devices_, device_id, &PairedDeviceRecord::device_id);
  if (found == devices_.end())
    return fail("Unknown device");

  // The old hash and time are kept so a failed save can restore them, which leaves the old token
  // working.
  std::string previous_hash = std::exchange(found->token_hash, std::move(hash));
  const std::int64_t previous_last_used = std::exchange(found->last_used_at_ms, now_ms());

  if (auto saved = persist_devices(*store_, devices_); !saved) {
    found->token_hash = std::move(previous_hash);
    found->last_used_at_ms = previous_last_used;
    return fail(fmt::format("Could not save refreshed token: {}", saved.error()));
  }
  logging::info(kPairingLogTarget, "token refreshed", {logging::display("device_id", device_id)});
  return token;
}

Status PairingManager::revoke_paired_device(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  // The list is changed before saving and not restored if the save fails, so the device is gone in
  // memory even when the store still holds it.
  const auto removed = std::erase_if(
      devices_, [&](const PairedDeviceRecord& r) { return r.device_id == device_id; });
  if (removed == 0)
    return fail("Unknown device");

  if (auto saved = persist_devices(*store_, devices_); !saved) {
    return fail(fmt::format("Could not save after revoke: {}", saved.error()));
  }
  logging::info(kPairingLogTarget, "device revoked", {logging::display("device_id", device_id)});
  return {};
}

std::vector<PairedDeviceView> PairingManager::paired_device_views() const {
  std::lock_guard lock(mutex_);
  std::vector<PairedDeviceView> views;
  views.reserve(devices_.size());
  for (const PairedDeviceRecord& r : devices_) {
    views.push_back(PairedDeviceView{r.device_id, r.label, r.cafe_id, r.shop_id, r.created_at_ms,
                                     r.last_used_at_ms});
  }
  return views;
}

bool PairingManager::is_device_paired(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(devices_, device_id, &PairedDeviceRecord::device_id) != devices_.end();
}

}  // namespace dovrel::pairing
