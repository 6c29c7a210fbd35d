#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "json/node.hpp"

namespace dovrel::protocol {

// The payloads the agent reads. Each comes as an object (declared keys at most once,
// others ignored) or as an array of its fields in the order below, trailing optional
// fields left out at will. An optional field that is missing or null is absent; text
// fields take only JSON strings. Null, booleans, numbers and strings are no payload.

struct AuthPayload {
  std::string token;
};

struct CompletePairingPayload {
  std::string code;                    // "code"
  std::optional<std::string> cafe_id;  // "cafeId"
  std::optional<std::string> shop_id;  // "shopId"
  std::optional<std::string> label;    // "label"
};

struct PrintJobPayload {
  std::string printer_role;                    // "printerRole"
  std::string bytes_base64;                    // "bytesBase64"
  std::optional<std::string> idempotency_key;  // "idempotencyKey"
  std::optional<std::string> job_kind;         // "jobKind"
};

struct JobIdPayload {
  std::string job_id;  // "jobId"
};

Result<AuthPayload> read_auth_payload(const json::Node& payload);
Result<CompletePairingPayload> read_complete_pairing_payload(const json::Node& payload);
Result<PrintJobPayload> read_print_job_payload(const json::Node& payload);
Result<JobIdPayload> read_job_id_payload(const json::Node& payload);

}  // namespace dovrel::protocol
