/*
 * Reads incoming payloads from a parse tree into typed structs. Each reader matches the payload
 * against a fixed field list, then converts each matched node in order. It stops at the first
 * error, which is returned in place of the struct.
 */
#include "protocol/payloads.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace dovrel::protocol {

namespace {

// Every payload shares the same array rule, so only the field list and the name used in error text
// vary.
Result<std::vector<const json::Node*>> match(const json::Node& payload,
                                             std::span<const json::FieldSpec> fields,
                                             std::string_view name) {
  return json::match_record(payload, fields, name, json::ArrayForm::TrailingOptional);
}

Status take_text(const json::Node* node, std::string& out) {
  // The node is dereferenced directly, so this helper is used only for fields declared required.
  out = DOVREL_TRY(json::read_string(*node));
  return {};
}

Status take_optional_text(const json::Node* node, std::optional<std::string>& out) {
  // The pointer is passed on unchecked, so a field left out of the payload reaches
  // read_optional_string as null.
  out = DOVREL_TRY(json::read_optional_string(node));
  return {};
}

}  // namespace

Result<AuthPayload> read_auth_payload(const json::Node& payload) {
  // The field order here is the order expected in the array form, and also the index used below.
  static constexpr std::array<json::FieldSpec, 1> fields{{{"token"}}};
  const auto values = DOVREL_TRY(match(payload, fields, "struct AuthPayload"));
  AuthPayload out;
  DOVREL_TRY(take_text(values[0], out.token));
  return out;
}

Result<CompletePairingPayload> read_complete_pairing_payload(const json::Node& payload) {
  static constexpr std::array<json::FieldSpec, 4> fields{
      {{"code"}, {"cafeId", true}, {"shopId", true}, {"label", true}}};
  const auto values = DOVREL_TRY(match(payload, fields, "struct CompletePairingPayload"));
  CompletePairingPayload out;
  DOVREL_TRY(take_text(values[0], out.code));
  DOVREL_TRY(take_optional_text(values[1], out.cafe_id));
  DOVREL_TRY(take_optional_text(values[2], out.shop_id));
  DOVREL_TRY(take_optional_text(values[3], out.label));
  return out;
}

Result<PrintJobPayload> read_print_job_payload(const json::Node& payload) {
  static constexpr std::array<json::FieldSpec, 4> fields{
      {{"printerRole"}, {"bytesBase64"}, {"idempotencyKey", true}, {"jobKind", true}}};
  const auto values = DOVREL_TRY(match(payload, fields, "struct PrintJobPayload"));
  PrintJobPayload out;
  DOVREL_TRY(take_text(values[0], out.printer_role));
  DOVREL_TRY(take_text(values[1], out.bytes_base64));
  DOVREL_TRY(take_optional_text(values[2], out.idempotency_key));
  DOVREL_TRY(take_optional_text(values[3], out.job_kind));
  return out;
}

Result<JobIdPayload> read_job_id_payload(const json::Node& payload) {
  static constexpr std::array<json::FieldSpec, 1> fields{{{"jobId"}}};
  const auto values = DOVREL_TRY(match(payload, fields, "struct JobIdPayload"));
  JobIdPayload out;
  DOVREL_TRY(take_text(values[0], out.job_id));
  return out;
}

}  // namespace dovrel::protocol
