/*
 * Builds the texts and payloads of error envelopes. make_error uses a fresh random id and
 * make_error_reply uses the request's id, and both go through make_envelope.
 */
#include "protocol/errors.hpp"

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "protocol/message_types.hpp"

namespace dovrel::protocol {

std::string unknown_message_type_text(std::string_view type) {
  // The type goes in verbatim, without quoting. JSON escaping happens only when the envelope is
  // written.
  return fmt::format("Unknown message type '{}'", type);
}

std::string no_such_job_text(std::string_view job_id) {
  return fmt::format("No such job '{}'", job_id);
}

nlohmann::json error_payload(std::string_view code, std::string_view message) {
  nlohmann::json payload = nlohmann::json::object();
  payload["code"] = code;
  payload["message"] = message;
  return payload;
}

Envelope make_error(std::string_view code, std::string_view message) {
  return make_error_reply(new_uuid_v4(), code, message);
}

Envelope make_error_reply(std::string id, std::string_view code, std::string_view message) {
  return make_envelope(message_type::kError, std::move(id), error_payload(code, message));
}

}  // namespace dovrel::protocol
