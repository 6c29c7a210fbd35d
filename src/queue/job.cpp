/*
 * Maps job statuses to their stored words in both directions through one table. Also writes a full
 * job record as ordered JSON.
 */
#include "queue/job.hpp"

#include <array>
#include <utility>

#include "json/write.hpp"

namespace dovrel::queue {

namespace {

// One table serves both directions, so a word and its status cannot drift apart.
constexpr std::array<std::pair<JobStatus, std::string_view>, 5> status_words{{
    {JobStatus::queued, "queued"},
    {JobStatus::printing, "printing"},
    {JobStatus::success, "success"},
    {JobStatus::failed, "failed"},
    {JobStatus::cancelled, "cancelled"},
}};

}  // namespace

std::string_view job_status_word(JobStatus status) {
  for (const auto& [value, word] : status_words) {
    if (value == status)
      return word;
  }
  return "failed";  // unreachable for a valid enumerator
}

// This is a linear search over five entries, so "Queued" or "done" gives nullopt.
std::optional<JobStatus> parse_job_status(std::string_view word) {
  for (const auto& [value, known] : status_words) {
    if (known == word)
      return value;
  }
  return std::nullopt;
}

nlohmann::ordered_json serialize_job_record(const JobRecord& job) {
  // ordered_json keeps insertion order, so the keys come out as written here. This differs from
  // the sorted job payload that pages get.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = job.id;
  out["printerId"] = job.printer_id;
  out["role"] = job.role;
  out["status"] = std::string(job_status_word(job.status));
  out["attempts"] = job.attempts;
  out["maxAttempts"] = job.max_attempts;
  out["lastError"] = json::optional_text(job.last_error);
  out["jobKind"] = json::optional_text(job.job_kind);
  out["createdAtMs"] = job.created_at_ms;
  out["updatedAtMs"] = job.updated_at_ms;
  return out;
}

}  // namespace dovrel::queue
