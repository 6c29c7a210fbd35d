#include "queue/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <system_error>
#include <utility>

#include "core/clock.hpp"
#include "core/fatal.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace dovrel::queue {

namespace {

constexpr int busy_timeout_ms = 5000;
constexpr std::uint32_t default_max_attempts = 5;

constexpr std::string_view schema_batch =
    "CREATE TABLE IF NOT EXISTS print_jobs ("
    "id TEXT PRIMARY KEY, "
    "printer_id TEXT NOT NULL, "
    "role TEXT NOT NULL, "
    "idempotency_key TEXT, "
    "bytes BLOB NOT NULL, "
    "status TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "max_attempts INTEGER NOT NULL DEFAULT 5, "
    "last_error TEXT, "
    "job_kind TEXT, "
    "created_at_ms INTEGER NOT NULL, "
    "updated_at_ms INTEGER NOT NULL, "
    "next_attempt_at_ms INTEGER NOT NULL"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_jobs_printer_status "
    "ON print_jobs (printer_id, status, next_attempt_at_ms);\n"
    "CREATE INDEX IF NOT EXISTS idx_jobs_idempotency ON print_jobs (printer_id, idempotency_key);";

#define DOVREL_RECORD_COLUMNS                                                                   \
  "id, printer_id, role, status, attempts, max_attempts, last_error, job_kind, created_at_ms, " \
  "updated_at_ms"

constexpr std::string_view sql_lookup =
    "SELECT " DOVREL_RECORD_COLUMNS
    " FROM print_jobs WHERE printer_id = ?1 AND idempotency_key = ?2 AND status IN ('queued', "
    "'printing', 'success') ORDER BY created_at_ms DESC LIMIT 1";
constexpr std::string_view sql_insert =
    "INSERT INTO print_jobs (id, printer_id, role, idempotency_key, bytes, status, attempts, "
    "max_attempts, last_error, job_kind, created_at_ms, updated_at_ms, next_attempt_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'queued', 0, ?6, NULL, ?7, ?8, ?8, ?8)";
constexpr std::string_view sql_get_job =
    "SELECT " DOVREL_RECORD_COLUMNS " FROM print_jobs WHERE id = ?1";
constexpr std::string_view sql_history =
    "SELECT " DOVREL_RECORD_COLUMNS
    " FROM print_jobs WHERE (?1 IS NULL OR printer_id = ?1) ORDER BY created_at_ms DESC "
    "LIMIT ?2";
constexpr std::string_view sql_claim_select =
    "SELECT id, bytes, attempts, max_attempts FROM print_jobs WHERE printer_id = ?1 AND status "
    "= 'queued' AND next_attempt_at_ms <= ?2 ORDER BY created_at_ms ASC LIMIT 1";
constexpr std::string_view sql_claim_mark =
    "UPDATE print_jobs SET status = 'printing', updated_at_ms = ?1 WHERE id = ?2";
constexpr std::string_view sql_mark_success =
    "UPDATE print_jobs SET status = 'success', last_error = NULL, updated_at_ms = ?1 WHERE id = "
    "?2";
constexpr std::string_view sql_failure_count =
    "UPDATE print_jobs SET attempts = attempts + 1, last_error = ?1, updated_at_ms = ?2 WHERE id "
    "= ?3";
constexpr std::string_view sql_failure_read =
    "SELECT attempts, max_attempts FROM print_jobs WHERE id = ?1";
constexpr std::string_view sql_failure_requeue =
    "UPDATE print_jobs SET status = 'queued', next_attempt_at_ms = ?1, updated_at_ms = ?2 WHERE "
    "id = ?3";
constexpr std::string_view sql_failure_fail =
    "UPDATE print_jobs SET status = 'failed', updated_at_ms = ?1 WHERE id = ?2";
constexpr std::string_view sql_cancel =
    "UPDATE print_jobs SET status = 'cancelled', updated_at_ms = ?1 WHERE id = ?2 AND status = "
    "'queued'";
constexpr std::string_view sql_stuck_find = "SELECT id FROM print_jobs WHERE status = 'printing'";
constexpr std::string_view sql_stuck_requeue =
    "UPDATE print_jobs SET status = 'queued', next_attempt_at_ms = ?1, updated_at_ms = ?1 WHERE "
    "status = 'printing'";

#undef DOVREL_RECORD_COLUMNS

// SQLite reports no error of its own when a query that must find a row finds none.
constexpr std::string_view no_rows_text = "query returned no rows";

std::string error_text(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// One prepared statement, finalized when it goes. A failed bind is kept and reported by
// the next step, so that a call site can bind all its parameters and check once.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(error_text(db));
    }
    return Statement(db, raw);
  }

  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        bind_error_(std::move(other.bind_error_)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }

  void bind_text(int index, std::string_view text) {
    // A null pointer would bind NULL: an empty text must stay an empty text.
    const char* data = text.empty() ? "" : text.data();
    check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bind_optional_text(int index, const std::optional<std::string>& text) {
    if (text) {
      bind_text(index, *text);
    } else {
      check(sqlite3_bind_null(stmt_, index));
    }
  }
  void bind_int64(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
  void bind_blob(int index, const std::vector<std::uint8_t>& bytes) {
    // A null pointer would bind NULL: an empty byte list must stay an empty BLOB.
    if (bytes.empty()) {
      check(sqlite3_bind_zeroblob(stmt_, index, 0));
    } else {
      check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    }
  }

  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step() {
    if (bind_error_)
      return fail(*bind_error_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
      return true;
    if (rc == SQLITE_DONE)
      return false;
    return fail(error_text(db_));
  }

  // Runs a statement that returns no rows.
  Status run() {
    auto stepped = step();
    if (!stepped)
      return fail(std::move(stepped.error()));
    return {};
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  void check(int rc) {
    if (rc != SQLITE_OK && !bind_error_)
      bind_error_ = error_text(db_);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::optional<std::string> bind_error_;
};

Status run_batch(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK)
    return {};
  std::string error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(error));
}

// Rolls back the transaction that claim_next began, if one is still open. Its own
// failure is not reported: the caller already has the error that made it roll back.
void roll_back(sqlite3* db) {
  if (sqlite3_get_autocommit(db) != 0)
    return;
  if (auto statement = Statement::prepare(db, "ROLLBACK")) {
    (void)statement->run();
  }
}

// Characters of a path that mean themselves in a file: URI (RFC 3986 unreserved and '/').
bool uri_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// The database file as a file: URI with every other byte percent-encoded, so that '?',
// '#', '%' or a leading "file:" in the data directory's path stay part of the file name
// and can never add URI parameters.
Result<std::string> database_uri(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec)
    return fail(fmt::format("{}: {}", file.string(), ec.message()));
  const std::string& native = absolute.native();
  if (native.find('\0') != std::string::npos) {
    return fail("the path contains a NUL character");
  }
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + native.size() * 3);
  for (const char ch : native) {
    const auto c = static_cast<unsigned char>(ch);
    if (uri_plain(c)) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 0x0F]);
    }
  }
  return uri;
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

std::string column_label(sqlite3_stmt* row, int index) {
  const char* name = sqlite3_column_name(row, index);
  return fmt::format("column {} (index {})", name != nullptr ? name : "?", index);
}

std::unexpected<std::string> wrong_type(sqlite3_stmt* row, int index, std::string_view expected) {
  return fail(fmt::format("{} is {}, expected {}", column_label(row, index),
                          type_name(sqlite3_column_type(row, index)), expected));
}

Result<std::string> read_text(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) != SQLITE_TEXT)
    return wrong_type(row, index, "TEXT");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, index));
  std::string text = data != nullptr ? std::string(data, size) : std::string();
  if (!is_valid_utf8(text)) {
    return fail(fmt::format("{} holds text that is not valid UTF-8", column_label(row, index)));
  }
  return text;
}

Result<std::optional<std::string>> read_optional_text(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) == SQLITE_NULL)
    return std::optional<std::string>();
  if (sqlite3_column_type(row, index) != SQLITE_TEXT) {
    return wrong_type(row, index, "TEXT or NULL");
  }
  auto text = read_text(row, index);
  if (!text)
    return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> read_integer(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) != SQLITE_INTEGER) {
    return wrong_type(row, index, "INTEGER");
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(row, index));
}

Result<std::uint32_t> read_count(sqlite3_stmt* row, int index) {
  auto value = read_integer(row, index);
  if (!value)
    return fail(std::move(value.error()));
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("{} holds {}, outside the unsigned 32-bit range",
                            column_label(row, index), *value));
  }
  return static_cast<std::uint32_t>(*value);
}

Result<std::vector<std::uint8_t>> read_blob(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) != SQLITE_BLOB)
    return wrong_type(row, index, "BLOB");
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, index));
  if (data == nullptr)
    return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(data, data + size);
}

// The due job that claim_next would take, read and finalized before the claim goes on.
Result<std::optional<ClaimedJob>> select_due_job(sqlite3* db, std::string_view printer_id,
                                                 std::int64_t now) {
  auto statement = Statement::prepare(db, sql_claim_select);
  if (!statement)
    return fail(std::move(statement.error()));
  statement->bind_text(1, printer_id);
  statement->bind_int64(2, now);
  auto found = statement->step();
  if (!found)
    return fail(std::move(found.error()));
  if (!*found)
    return std::optional<ClaimedJob>();
  sqlite3_stmt* row = statement->get();
  auto id = read_text(row, 0);
  if (!id)
    return fail(std::move(id.error()));
  auto bytes = read_blob(row, 1);
  if (!bytes)
    return fail(std::move(bytes.error()));
  auto attempts = read_count(row, 2);
  if (!attempts)
    return fail(std::move(attempts.error()));
  auto max_attempts = read_count(row, 3);
  if (!max_attempts)
    return fail(std::move(max_attempts.error()));
  return std::optional<ClaimedJob>(
      ClaimedJob{std::move(*id), std::move(*bytes), *attempts, *max_attempts});
}

}  // namespace

Result<JobRecord> read_job_row(sqlite3_stmt* row) {
  JobRecord job;
  auto id = read_text(row, 0);
  if (!id)
    return fail(std::move(id.error()));
  job.id = std::move(*id);
  auto printer_id = read_text(row, 1);
  if (!printer_id)
    return fail(std::move(printer_id.error()));
  job.printer_id = std::move(*printer_id);
  auto role = read_text(row, 2);
  if (!role)
    return fail(std::move(role.error()));
  job.role = std::move(*role);
  auto status = read_text(row, 3);
  if (!status)
    return fail(std::move(status.error()));
  job.status = parse_job_status(*status).value_or(JobStatus::failed);
  auto attempts = read_count(row, 4);
  if (!attempts)
    return fail(std::move(attempts.error()));
  job.attempts = *attempts;
  auto max_attempts = read_count(row, 5);
  if (!max_attempts)
    return fail(std::move(max_attempts.error()));
  job.max_attempts = *max_attempts;
  auto last_error = read_optional_text(row, 6);
  if (!last_error)
    return fail(std::move(last_error.error()));
  job.last_error = std::move(*last_error);
  auto job_kind = read_optional_text(row, 7);
  if (!job_kind)
    return fail(std::move(job_kind.error()));
  job.job_kind = std::move(*job_kind);
  auto created = read_integer(row, 8);
  if (!created)
    return fail(std::move(created.error()));
  job.created_at_ms = *created;
  auto updated = read_integer(row, 9);
  if (!updated)
    return fail(std::move(updated.error()));
  job.updated_at_ms = *updated;
  return job;
}

void JobStore::ConnectionCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

JobStore::JobStore(Connection db) : db_(std::move(db)) {}

JobStore::~JobStore() = default;

Result<std::shared_ptr<JobStore>> open_store(const std::filesystem::path& data_dir) {
  auto uri = database_uri(data_dir / queue_database_file_name);
  if (!uri)
    return fail(fmt::format("could not open queue database: {}", uri.error()));

  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(uri->c_str(), &raw, flags, nullptr);
  JobStore::Connection db(raw);
  if (rc != SQLITE_OK) {
    const std::string text = raw != nullptr ? error_text(raw) : sqlite3_errstr(rc);
    return fail(fmt::format("could not open queue database: {}", text));
  }
  if (sqlite3_busy_timeout(db.get(), busy_timeout_ms) != SQLITE_OK) {
    return fail(fmt::format("could not open queue database: {}", error_text(db.get())));
  }
  if (auto wal = run_batch(db.get(), "PRAGMA journal_mode='WAL'"); !wal) {
    return fail(fmt::format("could not enable WAL mode: {}", wal.error()));
  }
  if (auto schema = run_batch(db.get(), schema_batch); !schema) {
    return fail(fmt::format("could not create/verify queue schema: {}", schema.error()));
  }
  return std::shared_ptr<JobStore>(new JobStore(std::move(db)));
}

Result<Inserted> JobStore::insert_or_existing(std::string_view printer_id, std::string_view role,
                                              const std::optional<std::string>& idempotency_key,
                                              const std::vector<std::uint8_t>& bytes,
                                              const std::optional<std::string>& job_kind) {
  std::string id;
  {
    // The lookup that finds nothing and the insert are one step: no other operation may
    // insert the same key in between.
    std::lock_guard lock(mutex_);
    if (idempotency_key) {
      auto lookup = Statement::prepare(db_.get(), sql_lookup);
      if (!lookup)
        return fail(std::move(lookup.error()));
      lookup->bind_text(1, printer_id);
      lookup->bind_text(2, *idempotency_key);
      auto found = lookup->step();
      if (!found)
        return fail(std::move(found.error()));
      if (*found) {
        auto existing = read_job_row(lookup->get());
        if (!existing)
          return fail(std::move(existing.error()));
        return Inserted{std::move(*existing), false};
      }
    }

    id = new_uuid_v4();
    const std::int64_t now = now_ms();
    auto insert = Statement::prepare(db_.get(), sql_insert);
    if (!insert)
      return fail(fmt::format("could not enqueue job: {}", insert.error()));
    insert->bind_text(1, id);
    insert->bind_text(2, printer_id);
    insert->bind_text(3, role);
    insert->bind_optional_text(4, idempotency_key);
    insert->bind_blob(5, bytes);
    insert->bind_int64(6, default_max_attempts);
    insert->bind_optional_text(7, job_kind);
    insert->bind_int64(8, now);
    if (auto done = insert->run(); !done) {
      return fail(fmt::format("could not enqueue job: {}", done.error()));
    }
  }

  auto inserted = get_job(id);
  if (!inserted)
    return fail(std::move(inserted.error()));
  if (!*inserted)
    fatal("job was just inserted");
  return Inserted{std::move(**inserted), true};
}

Result<std::optional<JobRecord>> JobStore::get_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto statement = Statement::prepare(db_.get(), sql_get_job);
  if (!statement)
    return fail(std::move(statement.error()));
  statement->bind_text(1, job_id);
  auto found = statement->step();
  if (!found)
    return fail(std::move(found.error()));
  if (!*found)
    return std::optional<JobRecord>();
  auto job = read_job_row(statement->get());
  if (!job)
    return fail(std::move(job.error()));
  return std::optional<JobRecord>(std::move(*job));
}

Result<std::vector<JobRecord>> JobStore::list_history(const std::optional<std::string>& printer_id,
                                                      std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  auto statement = Statement::prepare(db_.get(), sql_history);
  if (!statement)
    return fail(std::move(statement.error()));
  statement->bind_optional_text(1, printer_id);
  statement->bind_int64(2, limit);
  std::vector<JobRecord> jobs;
  for (;;) {
    auto found = statement->step();
    if (!found)
      return fail(std::move(found.error()));
    if (!*found)
      break;
    auto job = read_job_row(statement->get());
    if (!job)
      return fail(std::move(job.error()));
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

Result<std::optional<ClaimedJob>> JobStore::claim_next(std::string_view printer_id) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  auto failed = [db](std::string text) -> Result<std::optional<ClaimedJob>> {
    roll_back(db);
    return fail(std::move(text));
  };

  {
    auto begin = Statement::prepare(db, "BEGIN DEFERRED");
    if (!begin)
      return failed(std::move(begin.error()));
    if (auto begun = begin->run(); !begun)
      return failed(std::move(begun.error()));
  }
  const std::int64_t now = now_ms();

  auto due = select_due_job(db, printer_id, now);
  if (!due)
    return failed(std::move(due.error()));
  if (!*due) {
    roll_back(db);
    return std::optional<ClaimedJob>();
  }

  {
    auto mark = Statement::prepare(db, sql_claim_mark);
    if (!mark)
      return failed(std::move(mark.error()));
    mark->bind_int64(1, now);
    mark->bind_text(2, (*due)->id);
    if (auto marked = mark->run(); !marked)
      return failed(std::move(marked.error()));
  }
  {
    auto commit = Statement::prepare(db, "COMMIT");
    if (!commit)
      return failed(std::move(commit.error()));
    if (auto committed = commit->run(); !committed) {
      return failed(std::move(committed.error()));
    }
  }
  return due;
}

Status JobStore::mark_success(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto statement = Statement::prepare(db_.get(), sql_mark_success);
  if (!statement)
    return fail(std::move(statement.error()));
  statement->bind_int64(1, now_ms());
  statement->bind_text(2, job_id);
  return statement->run();
}

Result<JobStatus> JobStore::record_failure(std::string_view job_id, std::string_view error,
                                           std::int64_t next_attempt_at_ms) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  const std::int64_t now = now_ms();

  {
    auto count = Statement::prepare(db, sql_failure_count);
    if (!count)
      return fail(std::move(count.error()));
    count->bind_text(1, error);
    count->bind_int64(2, now);
    count->bind_text(3, job_id);
    if (auto counted = count->run(); !counted)
      return fail(std::move(counted.error()));
  }

  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 0;
  {
    auto read = Statement::prepare(db, sql_failure_read);
    if (!read)
      return fail(std::move(read.error()));
    read->bind_text(1, job_id);
    auto found = read->step();
    if (!found)
      return fail(std::move(found.error()));
    if (!*found)
      return fail(std::string(no_rows_text));
    auto read_attempts = read_count(read->get(), 0);
    if (!read_attempts)
      return fail(std::move(read_attempts.error()));
    auto read_max = read_count(read->get(), 1);
    if (!read_max)
      return fail(std::move(read_max.error()));
    attempts = *read_attempts;
    max_attempts = *read_max;
  }

  const bool retry_wanted = next_attempt_at_ms != std::numeric_limits<std::int64_t>::max();
  if (retry_wanted && attempts < max_attempts) {
    auto requeue = Statement::prepare(db, sql_failure_requeue);
    if (!requeue)
      return fail(std::move(requeue.error()));
    requeue->bind_int64(1, next_attempt_at_ms);
    requeue->bind_int64(2, now);
    requeue->bind_text(3, job_id);
    if (auto done = requeue->run(); !done)
      return fail(std::move(done.error()));
    return JobStatus::queued;
  }

  auto give_up = Statement::prepare(db, sql_failure_fail);
  if (!give_up)
    return fail(std::move(give_up.error()));
  give_up->bind_int64(1, now);
  give_up->bind_text(2, job_id);
  if (auto done = give_up->run(); !done)
    return fail(std::move(done.error()));
  return JobStatus::failed;
}

Result<bool> JobStore::cancel_queued_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto statement = Statement::prepare(db_.get(), sql_cancel);
  if (!statement)
    return fail(std::move(statement.error()));
  statement->bind_int64(1, now_ms());
  statement->bind_text(2, job_id);
  if (auto done = statement->run(); !done)
    return fail(std::move(done.error()));
  return sqlite3_changes(db_.get()) > 0;
}

Result<std::vector<JobRecord>> JobStore::recover_stuck_jobs() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    {
      auto find = Statement::prepare(db_.get(), sql_stuck_find);
      if (!find)
        return fail(std::move(find.error()));
      for (;;) {
        auto found = find->step();
        if (!found)
          return fail(std::move(found.error()));
        if (!*found)
          break;
        auto id = read_text(find->get(), 0);
        if (!id)
          return fail(std::move(id.error()));
        ids.push_back(std::move(*id));
      }
    }
    if (ids.empty())
      return std::vector<JobRecord>();

    auto requeue = Statement::prepare(db_.get(), sql_stuck_requeue);
    if (!requeue)
      return fail(std::move(requeue.error()));
    requeue->bind_int64(1, now_ms());
    if (auto done = requeue->run(); !done)
      return fail(std::move(done.error()));
  }

  std::vector<JobRecord> requeued;
  requeued.reserve(ids.size());
  for (const std::string& id : ids) {
    auto job = get_job(id);
    if (!job)
      return fail(std::move(job.error()));
    if (*job)
      requeued.push_back(std::move(**job));
  }
  return requeued;
}

}  // namespace dovrel::queue
