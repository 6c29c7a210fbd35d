#include "protocol/payloads.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace dovrel::protocol {

namespace {

Result<std::vector<const json::Node*>> match(const json::Node& payload,
                                             std::span<const json::FieldSpec> fields,
                                             std::string_view name) {
  return json::match_record(payload, fields, name, json::ArrayForm::TrailingOptional);
}

Status take_text(const json::Node* node, std::string& out) {
  auto text = json::read_string(*node);
  if (!text)
    return fail(text.error());
  out = std::move(*text);
  return {};
}

Status take_optional_text(const json::Node* node, std::optional<std::string>& out) {
  auto text = json::read_optional_string(node);
  if (!text)
    return fail(text.error());
  out = std::move(*text);
  return {};
}

}  // namespace

Result<AuthPayload> read_auth_payload(const json::Node& payload) {
  static constexpr std::array<json::FieldSpec, 1> fields{{{"token"}}};
  auto values = match(payload, fields, "struct AuthPayload");
  if (!values)
    return fail(values.error());
  AuthPayload out;
  if (auto ok = take_text((*values)[0], out.token); !ok)
    return fail(ok.error());
  return out;
}

Result<CompletePairingPayload> read_complete_pairing_payload(const json::Node& payload) {
  static constexpr std::array<json::FieldSpec, 4> fields{
      {{"code"}, {"cafeId", true}, {"shopId", true}, {"label", true}}};
  auto values = match(payload, fields, "struct CompletePairingPayload");
  if (!values)
    return fail(values.error());
  CompletePairingPayload out;
  Status ok = take_text((*values)[0], out.code);
  if (ok)
    ok = take_optional_text((*values)[1], out.cafe_id);
  if (ok)
    ok = take_optional_text((*values)[2], out.shop_id);
  if (ok)
    ok = take_optional_text((*values)[3], out.label);
  if (!ok)
    return fail(ok.error());
  return out;
}

Result<PrintJobPayload> read_print_job_payload(const json::Node& payload) {
  static constexpr std::array<json::FieldSpec, 4> fields{
      {{"printerRole"}, {"bytesBase64"}, {"idempotencyKey", true}, {"jobKind", true}}};
  auto values = match(payload, fields, "struct PrintJobPayload");
  if (!values)
    return fail(values.error());
  PrintJobPayload out;
  Status ok = take_text((*values)[0], out.printer_role);
  if (ok)
    ok = take_text((*values)[1], out.bytes_base64);
  if (ok)
    ok = take_optional_text((*values)[2], out.idempotency_key);
  if (ok)
    ok = take_optional_text((*values)[3], out.job_kind);
  if (!ok)
    return fail(ok.error());
  return out;
}

Result<JobIdPayload> read_job_id_payload(const json::Node& payload) {
  static constexpr std::array<json::FieldSpec, 1> fields{{{"jobId"}}};
  auto values = match(payload, fields, "struct JobIdPayload");
  if (!values)
    return fail(values.error());
  JobIdPayload out;
  if (auto ok = take_text((*values)[0], out.job_id); !ok)
    return fail(ok.error());
  return out;
}

}  // namespace dovrel::protocol
