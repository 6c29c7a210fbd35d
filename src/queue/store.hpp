#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "queue/job.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dovrel::queue {

// The name of the job database inside the data directory.
inline constexpr std::string_view queue_database_file_name = "print_queue.sqlite3";

// Whether a name in the data directory is the job database or one of the files SQLite
// keeps beside it (its rollback journal, write-ahead log and shared memory).
bool is_store_file_name(std::string_view name);

// The durable print queue: one SQLite connection to print_queue.sqlite3 behind one mutex.
// Every operation blocks on file access; call it from the blocking-task pool. Operations
// never interleave: each holds the mutex for its whole group of statements. Each statement
// is compiled once, on its first use, and reset as soon as the operation is done with it,
// so no statement keeps a read or write lock between operations.
class JobStore {
 public:
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Queues a new job, unless a job of the same printer with the same idempotency key is
  // queued, printing or succeeded: then that job (the newest such) comes back with
  // was_new false and nothing is inserted.
  Result<Inserted> insert_or_existing(std::string_view printer_id, std::string_view role,
                                      const std::optional<std::string>& idempotency_key,
                                      const std::vector<std::uint8_t>& bytes,
                                      const std::optional<std::string>& job_kind);

  Result<std::optional<JobRecord>> get_job(std::string_view job_id);

  // Newest first, at most `limit` jobs, of one printer or of all.
  Result<std::vector<JobRecord>> list_history(const std::optional<std::string>& printer_id,
                                              std::uint32_t limit);

  // Marks the printer's oldest due queued job printing and returns it.
  Result<std::optional<ClaimedJob>> claim_next(std::string_view printer_id);

  Status mark_success(std::string_view job_id);

  // Counts a failed attempt and requeues the job for `next_attempt_at_ms`, or fails it
  // when its attempts are used up. Returns the job's new status.
  Result<JobStatus> record_failure(std::string_view job_id, std::string_view error,
                                   std::int64_t next_attempt_at_ms);

  // Counts a failed attempt and fails the job whatever attempts it has left, for a job
  // that no further attempt could deliver.
  Status fail_job_now(std::string_view job_id, std::string_view error);

  // True when the job was queued (whatever its next attempt time) and is now cancelled.
  Result<bool> cancel_queued_job(std::string_view job_id);

  // Requeues, due at once, every job left printing by an unclean shutdown; returns them.
  Result<std::vector<JobRecord>> recover_stuck_jobs();

 private:
  struct ConnectionCloser {
    void operator()(sqlite3* db) const;
  };
  using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;
  class Statements;

  explicit JobStore(Connection db);
  // The steps of a failed attempt; `retry_at`, when given, requeues the job if it has
  // attempts left. Called with the mutex held.
  Result<JobStatus> record_attempt(std::string_view job_id, std::string_view error,
                                   std::optional<std::int64_t> retry_at);
  friend Result<std::shared_ptr<JobStore>> open_store(const std::filesystem::path& data_dir);

  std::mutex mutex_;
  Connection db_;
  // Declared after the connection, so that the statements are finalized before it closes.
  std::unique_ptr<Statements> statements_;
};

// Opens (or creates) print_queue.sqlite3 in `data_dir` in WAL mode and makes sure its
// table and indexes exist.
Result<std::shared_ptr<JobStore>> open_store(const std::filesystem::path& data_dir);

// The record from a result row whose columns 0 to 9 are id, printer_id, role, status,
// attempts, max_attempts, last_error, job_kind, created_at_ms, updated_at_ms. A column of
// the wrong type, text that is not UTF-8 or a count outside 32 bits is an error; an
// unknown status word reads as failed.
Result<JobRecord> read_job_row(sqlite3_stmt* row);

}  // namespace dovrel::queue
