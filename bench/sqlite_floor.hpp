// The bare-SQLite floor that the job store and the pipeline are measured against: the very
// statements the agent runs for one job, on a file opened the way the store opens its own
// (WAL, the default synchronous setting, so that every commit waits for the disk), with
// each statement prepared once, no mutex and no other thread. Shared by the benchmarks.
//
// One job, in the agent's order:
//   before the last byte: the insert (a commit of its own) and its read-back; the claim
//     (BEGIN DEFERRED, the due-job select, the mark, COMMIT);
//   after it: the success (a commit of its own) and the read-back of the status published.
// And an idle worker's claim that finds nothing.
#pragma once

#include <errno.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/uuid.hpp"

namespace dovrel::bench {

// Prints "<program>: <what>" and ends the benchmark.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dovrel-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

class Floor {
 public:
  explicit Floor(const std::filesystem::path& file) {
    check(sqlite3_open_v2(file.c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr));
    check(sqlite3_busy_timeout(db_, 5000));
    exec("PRAGMA journal_mode='WAL'");
    exec(
        "CREATE TABLE print_jobs (id TEXT PRIMARY KEY, printer_id TEXT NOT NULL, role TEXT NOT "
        "NULL, idempotency_key TEXT, bytes BLOB NOT NULL, status TEXT NOT NULL, attempts INTEGER "
        "NOT NULL DEFAULT 0, max_attempts INTEGER NOT NULL DEFAULT 5, last_error TEXT, job_kind "
        "TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
        "next_attempt_at_ms INTEGER NOT NULL);"
        "CREATE INDEX idx_jobs_printer_status ON print_jobs (printer_id, status, "
        "next_attempt_at_ms);"
        "CREATE INDEX idx_jobs_idempotency ON print_jobs (printer_id, idempotency_key);");
    insert_ = prepare(
        "INSERT INTO print_jobs (id, printer_id, role, idempotency_key, bytes, status, attempts, "
        "max_attempts, last_error, job_kind, created_at_ms, updated_at_ms, next_attempt_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'queued', 0, ?6, NULL, ?7, ?8, ?8, ?8)");
    get_job_ = prepare(
        "SELECT id, printer_id, role, status, attempts, max_attempts, last_error, job_kind, "
        "created_at_ms, updated_at_ms FROM print_jobs WHERE id = ?1");
    begin_ = prepare("BEGIN DEFERRED");
    select_ = prepare(
        "SELECT id, bytes, attempts, max_attempts FROM print_jobs WHERE printer_id = ?1 AND "
        "status = 'queued' AND next_attempt_at_ms <= ?2 ORDER BY created_at_ms ASC LIMIT 1");
    mark_ = prepare("UPDATE print_jobs SET status = 'printing', updated_at_ms = ?1 WHERE id = ?2");
    commit_ = prepare("COMMIT");
    rollback_ = prepare("ROLLBACK");
    success_ = prepare(
        "UPDATE print_jobs SET status = 'success', last_error = NULL, updated_at_ms = ?1 WHERE "
        "id = ?2");
  }
  ~Floor() {
    for (sqlite3_stmt* s :
         {insert_, get_job_, begin_, select_, mark_, commit_, rollback_, success_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  struct Claimed {
    std::string id;
    std::vector<std::uint8_t> bytes;
  };

  // What must happen before a job's bytes can go out: insert, read-back, claim.
  Claimed before_send(const std::vector<std::uint8_t>& bytes) {
    const std::string id = dovrel::new_uuid_v4();
    std::int64_t now = dovrel::now_ms();
    text(insert_, 1, id);
    text(insert_, 2, "printer-1");
    text(insert_, 3, "receipt");
    sqlite3_bind_null(insert_, 4);
    sqlite3_bind_blob(insert_, 5, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 6, 5);
    text(insert_, 7, "receipt");
    sqlite3_bind_int64(insert_, 8, now);
    done(insert_);
    read_back(id);

    done(begin_);
    now = dovrel::now_ms();
    text(select_, 1, "printer-1");
    sqlite3_bind_int64(select_, 2, now);
    if (sqlite3_step(select_) != SQLITE_ROW)
      die("the floor's claim found nothing");
    Claimed claimed{column_text(select_, 0), {}};
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(select_, 1));
    claimed.bytes.assign(blob, blob + sqlite3_column_bytes(select_, 1));
    sqlite3_reset(select_);
    sqlite3_bind_int64(mark_, 1, now);
    text(mark_, 2, claimed.id);
    done(mark_);
    done(commit_);
    return claimed;
  }

  // What follows a delivered job: the success and the read-back of what is published.
  void after_send(const std::string& id) {
    sqlite3_bind_int64(success_, 1, dovrel::now_ms());
    text(success_, 2, id);
    done(success_);
    read_back(id);
  }

  void cycle(const std::vector<std::uint8_t>& bytes) { after_send(before_send(bytes).id); }

  // An idle worker's claim, which finds nothing due: BEGIN DEFERRED, the select, ROLLBACK.
  void claim_nothing(const std::string& printer_id) {
    done(begin_);
    text(select_, 1, printer_id);
    sqlite3_bind_int64(select_, 2, dovrel::now_ms());
    if (sqlite3_step(select_) != SQLITE_DONE)
      die("the floor's idle claim found a job");
    sqlite3_reset(select_);
    done(rollback_);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK)
      die(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr));
    return stmt;
  }
  static void text(sqlite3_stmt* stmt, int index, std::string_view value) {
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  static std::string column_text(sqlite3_stmt* stmt, int index) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
  }
  static std::optional<std::string> column_optional_text(sqlite3_stmt* stmt, int index) {
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL)
      return std::nullopt;
    return column_text(stmt, index);
  }
  // The whole record, copied out as the agent copies it.
  void read_back(const std::string& id) {
    text(get_job_, 1, id);
    if (sqlite3_step(get_job_) != SQLITE_ROW)
      die("the floor's read-back found nothing");
    struct {
      std::string id, printer_id, role, status;
      std::int64_t attempts, max_attempts;
      std::optional<std::string> last_error, job_kind;
      std::int64_t created_at_ms, updated_at_ms;
    } record{column_text(get_job_, 0),          column_text(get_job_, 1),
             column_text(get_job_, 2),          column_text(get_job_, 3),
             sqlite3_column_int64(get_job_, 4), sqlite3_column_int64(get_job_, 5),
             column_optional_text(get_job_, 6), column_optional_text(get_job_, 7),
             sqlite3_column_int64(get_job_, 8), sqlite3_column_int64(get_job_, 9)};
    if (record.id != id)
      die("the floor read back another job");
    sqlite3_reset(get_job_);
  }
  void done(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE)
      die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_job_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* mark_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* success_ = nullptr;
};

}  // namespace dovrel::bench
