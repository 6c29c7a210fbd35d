#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/envelope.hpp"
#include "queue/job.hpp"

namespace dovrel::protocol {

// "queued", "printing", "success", "failed" or "cancelled" as a JSON string.
nlohmann::json job_status_to_json(queue::JobStatus status);

// null when there is no text.
nlohmann::json optional_text_to_json(const std::optional<std::string>& text);

// The job as pages see it: attempts, id, jobKind, lastError, maxAttempts, printerId, role,
// status. Times, bytes and the idempotency key stay inside the agent.
nlohmann::json job_message_payload(const queue::JobRecord& job);

// A "job_queued" or "job_status" envelope carrying the job message.
Envelope make_job_message(std::string_view type, std::string id, const queue::JobRecord& job);

}  // namespace dovrel::protocol
