/*
 * Converts a stored job record into the payload that pages receive in job_queued and job_status
 * envelopes.
 */
#include "protocol/job_message.hpp"

#include "json/write.hpp"

namespace dovrel::protocol {

nlohmann::json job_status_to_json(queue::JobStatus status) {
  return std::string(queue::job_status_word(status));
}

nlohmann::json optional_text_to_json(const std::optional<std::string>& text) {
  return json::optional_text<nlohmann::json>(text);
}

nlohmann::json job_message_payload(const queue::JobRecord& job) {
  // The keys are set in alphabetical order, which is also the order plain nlohmann::json writes
  // them in.
  nlohmann::json payload = nlohmann::json::object();
  payload["attempts"] = job.attempts;
  payload["id"] = job.id;
  // An absent kind or error becomes JSON null, so both keys are always present.
  payload["jobKind"] = optional_text_to_json(job.job_kind);
  payload["lastError"] = optional_text_to_json(job.last_error);
  payload["maxAttempts"] = job.max_attempts;
  payload["printerId"] = job.printer_id;
  payload["role"] = job.role;
  payload["status"] = job_status_to_json(job.status);
  return payload;
}

Envelope make_job_message(std::string_view type, std::string id, const queue::JobRecord& job) {
  return make_envelope(type, std::move(id), job_message_payload(job));
}

}  // namespace dovrel::protocol
