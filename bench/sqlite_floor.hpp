// The bare-SQLite floor that the job store is measured against: the same three commits of
// one job (insert, claim in a deferred transaction, success) with statements prepared once
// and no mutex, no read-backs and no per-call prepare. Shared by the store and pipeline
// benchmarks.
#pragma once

#include <errno.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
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

class Bare {
 public:
  explicit Bare(const std::filesystem::path& file) {
    check(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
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
        "VALUES (?1, ?2, ?3, NULL, ?4, 'queued', 0, 5, NULL, ?5, ?6, ?6, ?6)");
    begin_ = prepare("BEGIN DEFERRED");
    select_ = prepare(
        "SELECT id, bytes, attempts, max_attempts FROM print_jobs WHERE printer_id = ?1 AND "
        "status = 'queued' AND next_attempt_at_ms <= ?2 ORDER BY created_at_ms ASC LIMIT 1");
    mark_ = prepare("UPDATE print_jobs SET status = 'printing', updated_at_ms = ?1 WHERE id = ?2");
    commit_ = prepare("COMMIT");
    success_ = prepare(
        "UPDATE print_jobs SET status = 'success', last_error = NULL, updated_at_ms = ?1 WHERE "
        "id = ?2");
  }
  ~Bare() {
    for (sqlite3_stmt* s : {insert_, begin_, select_, mark_, commit_, success_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db_);
  }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  void cycle(const std::vector<std::uint8_t>& bytes) {
    const std::string id = dovrel::new_uuid_v4();
    std::int64_t now = dovrel::now_ms();
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, "printer-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, "receipt", -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 5, "receipt", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 6, now);
    done(insert_);

    done(begin_);
    now = dovrel::now_ms();
    sqlite3_bind_text(select_, 1, "printer-1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(select_, 2, now);
    if (sqlite3_step(select_) != SQLITE_ROW)
      die("bare claim found nothing");
    const std::string claimed(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)));
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(select_, 1));
    std::vector<std::uint8_t> copy(blob, blob + sqlite3_column_bytes(select_, 1));
    sqlite3_reset(select_);
    sqlite3_bind_int64(mark_, 1, now);
    sqlite3_bind_text(mark_, 2, claimed.data(), static_cast<int>(claimed.size()), SQLITE_STATIC);
    done(mark_);
    done(commit_);

    sqlite3_bind_int64(success_, 1, dovrel::now_ms());
    sqlite3_bind_text(success_, 2, claimed.data(), static_cast<int>(claimed.size()), SQLITE_STATIC);
    done(success_);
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
  void done(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE)
      die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* mark_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* success_ = nullptr;
};

}  // namespace dovrel::bench
