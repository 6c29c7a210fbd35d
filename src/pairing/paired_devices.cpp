/*
 * Converts the paired-device list to and from the JSON text held in the secret store, and moves it
 * in and out of that store. Writing puts one ordered object per record into a "devices" array.
 * Reading matches each record against seven field specs and fills it by position. Loading falls
 * back to an empty list when the store fails, holds nothing, or holds unreadable text. It warns in
 * the first and last cases.
 */
#include "pairing/paired_devices.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"

namespace dovrel::pairing {

// ---- writing ----------------------------------------------------------------------------

namespace {

nlohmann::ordered_json record_to_json(const PairedDeviceRecord& record) {
  nlohmann::ordered_json out;
  // ordered_json keeps insertion order, so the keys are written in the order set here.
  out["device_id"] = record.device_id;
  out["token_hash"] = record.token_hash;
  out["label"] = record.label;
  out["cafe_id"] = json::optional_text(record.cafe_id);
  out["shop_id"] = json::optional_text(record.shop_id);
  out["created_at_ms"] = record.created_at_ms;
  out["last_used_at_ms"] = record.last_used_at_ms;
  return out;
}

}  // namespace

std::string write_pairing_data(std::span<const PairedDeviceRecord> devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PairedDeviceRecord& record : devices)
    list.push_back(record_to_json(record));
  nlohmann::ordered_json document;
  document["devices"] = std::move(list);
  return json::write_compact(document);
}

// ---- reading ----------------------------------------------------------------------------

namespace {

Result<PairedDeviceRecord> read_record(const json::Node& node) {
  // The indices used below follow this array's order. The two flagged entries, cafe_id and
  // shop_id, are the ones read as optional.
  static constexpr std::array<json::FieldSpec, 7> fields{{
      {"device_id"},
      {"token_hash"},
      {"label"},
      {"cafe_id", true},
      {"shop_id", true},
      {"created_at_ms"},
      {"last_used_at_ms"},
  }};
  const auto v = DOVREL_TRY(
      json::match_record(node, fields, "struct PairedDeviceRecord", json::ArrayForm::Exact));

  PairedDeviceRecord record;
  for (auto [index, slot] :
       {std::pair{0, &record.device_id}, {1, &record.token_hash}, {2, &record.label}}) {
    *slot = DOVREL_TRY(json::read_string(*v[index]));
  }
  // Unlike the required fields, these two entries are passed to the reader without dereferencing.
  for (auto [index, slot] : {std::pair{3, &record.cafe_id}, {4, &record.shop_id}}) {
    *slot = DOVREL_TRY(json::read_optional_string(v[index]));
  }
  for (auto [index, slot] : {std::pair{5, &record.created_at_ms}, {6, &record.last_used_at_ms}}) {
    *slot = DOVREL_TRY(json::read_int<std::int64_t>(*v[index], "i64"));
  }
  return record;
}

}  // namespace

Result<PairedDeviceList> read_pairing_data(std::string_view text) {
  return json::read_list_document<PairedDeviceRecord>(text, "devices", "struct PairingData",
                                                      read_record);
}

// ---- the store --------------------------------------------------------------------------

Status persist_devices(SecretStore& store, std::span<const PairedDeviceRecord> devices) {
  // The whole list is serialised on every change; no single record is updated on its own.
  return store.save(write_pairing_data(devices));
}

PairedDeviceList load_paired_devices(SecretStore& store) {
  auto loaded = store.load();
  if (!loaded) {
    logging::warn(kStoreLogTarget,
                  "could not access the secret store, starting with an empty pairing list",
                  {logging::display("error", loaded.error())});
    return {};
  }
  // A store with nothing saved yet gives an empty list without a warning, unlike a store or parse
  // failure.
  if (!loaded->has_value())
    return {};
  auto devices = read_pairing_data(**loaded);
  if (!devices) {
    logging::warn(kStoreLogTarget, "paired-device data was unreadable, starting with an empty list",
                  {logging::display("error", devices.error())});
    return {};
  }
  return std::move(*devices);
}

}  // namespace dovrel::pairing
