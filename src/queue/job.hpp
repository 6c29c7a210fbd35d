#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::queue {

// Where a print job stands. success, failed and cancelled are final.
enum class JobStatus { queued, printing, success, failed, cancelled };

// The lower-case word stored in the database and written in JSON: "queued", "printing",
// "success", "failed" or "cancelled".
std::string_view job_status_word(JobStatus status);

// The status whose word is exactly `word` (case-sensitive); nothing for any other text.
std::optional<JobStatus> parse_job_status(std::string_view word);

// One print job as the rest of the agent sees it: without its bytes and its idempotency key.
struct JobRecord {
  std::string id;
  std::string printer_id;
  std::string role;
  JobStatus status = JobStatus::queued;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> job_kind;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  bool operator==(const JobRecord&) const = default;
};

// What a worker gets when it claims a job; the counts are those from before this attempt.
struct ClaimedJob {
  std::string id;
  std::vector<std::uint8_t> bytes;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 0;
  bool operator==(const ClaimedJob&) const = default;
};

// The job that an idempotent insert returns, and whether it was inserted just now.
struct Inserted {
  JobRecord job;
  bool was_new = false;
};

// The record as the settings window's commands return it: ten camelCase keys in the
// record's field order, null for an absent error or kind.
nlohmann::ordered_json serialize_job_record(const JobRecord& job);

}  // namespace dovrel::queue
