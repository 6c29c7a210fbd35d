#include "queue/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "config/data_dir.hpp"
#include "core/clock.hpp"
#include "core/fatal.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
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

// Every statement the store runs; each is compiled on its first use and kept.
enum class Query : std::size_t {
  lookup,
  insert,
  get_job,
  history,
  begin,
  claim_select,
  claim_mark,
  commit,
  rollback,
  mark_success,
  failure_count,
  failure_read,
  failure_requeue,
  failure_fail,
  cancel,
  stuck_find,
  stuck_requeue,
};
constexpr std::size_t query_count = static_cast<std::size_t>(Query::stuck_requeue) + 1;

constexpr std::array<std::string_view, query_count> query_sql = {
    // lookup
    "SELECT " DOVREL_RECORD_COLUMNS
    " FROM print_jobs WHERE printer_id = ?1 AND idempotency_key = ?2 AND status IN ('queued', "
    "'printing', 'success') ORDER BY created_at_ms DESC LIMIT 1",
    // insert
    "INSERT INTO print_jobs (id, printer_id, role, idempotency_key, bytes, status, attempts, "
    "max_attempts, last_error, job_kind, created_at_ms, updated_at_ms, next_attempt_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'queued', 0, ?6, NULL, ?7, ?8, ?8, ?8)",
    // get_job
    "SELECT " DOVREL_RECORD_COLUMNS " FROM print_jobs WHERE id = ?1",
    // history
    "SELECT " DOVREL_RECORD_COLUMNS
    " FROM print_jobs WHERE (?1 IS NULL OR printer_id = ?1) ORDER BY created_at_ms DESC "
    "LIMIT ?2",
    // begin
    "BEGIN DEFERRED",
    // claim_select
    "SELECT id, bytes, attempts, max_attempts FROM print_jobs WHERE printer_id = ?1 AND status "
    "= 'queued' AND next_attempt_at_ms <= ?2 ORDER BY created_at_ms ASC LIMIT 1",
    // claim_mark
    "UPDATE print_jobs SET status = 'printing', updated_at_ms = ?1 WHERE id = ?2",
    // commit
    "COMMIT",
    // rollback
    "ROLLBACK",
    // mark_success
    "UPDATE print_jobs SET status = 'success', last_error = NULL, updated_at_ms = ?1 WHERE id = "
    "?2",
    // failure_count
    "UPDATE print_jobs SET attempts = attempts + 1, last_error = ?1, updated_at_ms = ?2 WHERE id "
    "= ?3",
    // failure_read
    "SELECT attempts, max_attempts FROM print_jobs WHERE id = ?1",
    // failure_requeue
    "UPDATE print_jobs SET status = 'queued', next_attempt_at_ms = ?1, updated_at_ms = ?2 WHERE "
    "id = ?3",
    // failure_fail
    "UPDATE print_jobs SET status = 'failed', updated_at_ms = ?1 WHERE id = ?2",
    // cancel
    "UPDATE print_jobs SET status = 'cancelled', updated_at_ms = ?1 WHERE id = ?2 AND status = "
    "'queued'",
    // stuck_find
    "SELECT id FROM print_jobs WHERE status = 'printing'",
    // stuck_requeue
    "UPDATE print_jobs SET status = 'queued', next_attempt_at_ms = ?1, updated_at_ms = ?1 WHERE "
    "status = 'printing'",
};

#undef DOVREL_RECORD_COLUMNS

// SQLite reports no error of its own when a query that must find a row finds none.
constexpr std::string_view no_rows_text = "query returned no rows";

std::string error_text(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// One use of a compiled statement. It is reset and its parameters cleared when the use
// ends, on every path, so that the next use starts afresh and no read or write lock
// outlives the operation. Parameters are bound without a copy: whatever they point to
// must outlive the use. A failed bind is kept and reported by the next step, so that a
// call site can bind all its parameters and check once.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        bind_error_(std::move(other.bind_error_)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (stmt_ != nullptr) {
      // Its return repeats the error of a failed step, which the caller already has.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  sqlite3_stmt* get() const { return stmt_; }

  void bind_text(int index, std::string_view text) {
    // A null pointer would bind NULL: an empty text must stay an empty text.
    const char* data = text.empty() ? "" : text.data();
    check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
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
      check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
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
    DOVREL_TRY(step());
    return {};
  }

 private:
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

// Characters of a path that mean themselves in a file: URI (RFC 3986 unreserved and '/').
bool uri_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// SQLite gives a new database file the umask's mode, and its journal, WAL and shared-memory
// files the mode of the database file: an empty file made private first is a new database
// whose companions are private too. A failure here is left to the open, which reports it.
void create_private_file(const std::filesystem::path& path) {
  const UniqueFd made(
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, config::kPrivateFileMode));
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
  return std::optional<std::string>(DOVREL_TRY(read_text(row, index)));
}

Result<std::int64_t> read_integer(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) != SQLITE_INTEGER) {
    return wrong_type(row, index, "INTEGER");
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(row, index));
}

Result<std::uint32_t> read_count(sqlite3_stmt* row, int index) {
  const std::int64_t value = DOVREL_TRY(read_integer(row, index));
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("{} holds {}, outside the unsigned 32-bit range",
                            column_label(row, index), value));
  }
  return static_cast<std::uint32_t>(value);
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

}  // namespace

Result<JobRecord> read_job_row(sqlite3_stmt* row) {
  JobRecord job;
  job.id = DOVREL_TRY(read_text(row, 0));
  job.printer_id = DOVREL_TRY(read_text(row, 1));
  job.role = DOVREL_TRY(read_text(row, 2));
  job.status = parse_job_status(DOVREL_TRY(read_text(row, 3))).value_or(JobStatus::failed);
  job.attempts = DOVREL_TRY(read_count(row, 4));
  job.max_attempts = DOVREL_TRY(read_count(row, 5));
  job.last_error = DOVREL_TRY(read_optional_text(row, 6));
  job.job_kind = DOVREL_TRY(read_optional_text(row, 7));
  job.created_at_ms = DOVREL_TRY(read_integer(row, 8));
  job.updated_at_ms = DOVREL_TRY(read_integer(row, 9));
  return job;
}

// The connection's compiled statements. Used only under the store's mutex.
class JobStore::Statements {
 public:
  explicit Statements(sqlite3* db) : db_(db) {}
  ~Statements() {
    for (sqlite3_stmt* statement : compiled_)
      sqlite3_finalize(statement);
  }
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // The statement, compiled on its first use.
  Result<Statement> use(Query query) {
    sqlite3_stmt*& compiled = compiled_[static_cast<std::size_t>(query)];
    if (compiled == nullptr) {
      const std::string_view sql = query_sql[static_cast<std::size_t>(query)];
      const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &compiled, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(compiled);
        compiled = nullptr;
        return fail(error_text(db_));
      }
    }
    return Statement(db_, compiled);
  }

  // Runs a statement that returns no rows, with nothing to bind.
  Status run(Query query) { return DOVREL_TRY(use(query)).run(); }

  // Rolls back the transaction that claim_next began, if one is still open. Its own
  // failure is not reported: the caller already has the error that made it roll back.
  void roll_back() {
    if (sqlite3_get_autocommit(db_) == 0)
      (void)run(Query::rollback);
  }

  // The due job that claim_next would take; the select is reset before the claim goes on.
  Result<std::optional<ClaimedJob>> select_due_job(std::string_view printer_id, std::int64_t now) {
    Statement select = DOVREL_TRY(use(Query::claim_select));
    select.bind_text(1, printer_id);
    select.bind_int64(2, now);
    if (!DOVREL_TRY(select.step()))
      return std::optional<ClaimedJob>();
    sqlite3_stmt* row = select.get();
    ClaimedJob job;
    job.id = DOVREL_TRY(read_text(row, 0));
    job.bytes = DOVREL_TRY(read_blob(row, 1));
    job.attempts = DOVREL_TRY(read_count(row, 2));
    job.max_attempts = DOVREL_TRY(read_count(row, 3));
    return std::optional<ClaimedJob>(std::move(job));
  }

  // claim_next's transaction, up to its commit; the caller rolls back what does not commit.
  Result<std::optional<ClaimedJob>> claim(std::string_view printer_id) {
    DOVREL_TRY(run(Query::begin));
    const std::int64_t now = now_ms();
    std::optional<ClaimedJob> due = DOVREL_TRY(select_due_job(printer_id, now));
    if (!due)
      return due;
    {
      Statement mark = DOVREL_TRY(use(Query::claim_mark));
      mark.bind_int64(1, now);
      mark.bind_text(2, due->id);
      DOVREL_TRY(mark.run());
    }
    DOVREL_TRY(run(Query::commit));
    return due;
  }

 private:
  sqlite3* db_;
  std::array<sqlite3_stmt*, query_count> compiled_{};
};

void JobStore::ConnectionCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

JobStore::JobStore(Connection db)
    : db_(std::move(db)), statements_(std::make_unique<Statements>(db_.get())) {}

JobStore::~JobStore() = default;

bool is_store_file_name(std::string_view name) {
  if (!name.starts_with(queue_database_file_name))
    return false;
  const std::string_view suffix = name.substr(queue_database_file_name.size());
  return suffix.empty() || suffix == "-journal" || suffix == "-wal" || suffix == "-shm";
}

Result<std::shared_ptr<JobStore>> open_store(const std::filesystem::path& data_dir) {
  auto uri = database_uri(data_dir / queue_database_file_name);
  if (!uri)
    return fail(fmt::format("could not open queue database: {}", uri.error()));

  create_private_file(data_dir / queue_database_file_name);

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
      Statement lookup = DOVREL_TRY(statements_->use(Query::lookup));
      lookup.bind_text(1, printer_id);
      lookup.bind_text(2, *idempotency_key);
      if (DOVREL_TRY(lookup.step()))
        return Inserted{DOVREL_TRY(read_job_row(lookup.get())), false};
    }

    id = new_uuid_v4();
    const std::int64_t now = now_ms();
    auto insert = statements_->use(Query::insert);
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

  std::optional<JobRecord> inserted = DOVREL_TRY(get_job(id));
  if (!inserted)
    fatal("job was just inserted");
  return Inserted{std::move(*inserted), true};
}

Result<std::optional<JobRecord>> JobStore::get_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  Statement statement = DOVREL_TRY(statements_->use(Query::get_job));
  statement.bind_text(1, job_id);
  if (!DOVREL_TRY(statement.step()))
    return std::optional<JobRecord>();
  return std::optional<JobRecord>(DOVREL_TRY(read_job_row(statement.get())));
}

Result<std::vector<JobRecord>> JobStore::list_history(const std::optional<std::string>& printer_id,
                                                      std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  Statement statement = DOVREL_TRY(statements_->use(Query::history));
  statement.bind_optional_text(1, printer_id);
  statement.bind_int64(2, limit);
  std::vector<JobRecord> jobs;
  while (DOVREL_TRY(statement.step()))
    jobs.push_back(DOVREL_TRY(read_job_row(statement.get())));
  return jobs;
}

Result<std::optional<ClaimedJob>> JobStore::claim_next(std::string_view printer_id) {
  std::lock_guard lock(mutex_);
  auto claimed = statements_->claim(printer_id);
  // A failure at any step, or nothing due, leaves the file as it was.
  if (!claimed || !*claimed)
    statements_->roll_back();
  return claimed;
}

Status JobStore::mark_success(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  Statement statement = DOVREL_TRY(statements_->use(Query::mark_success));
  statement.bind_int64(1, now_ms());
  statement.bind_text(2, job_id);
  return statement.run();
}

Result<JobStatus> JobStore::record_failure(std::string_view job_id, std::string_view error,
                                           std::int64_t next_attempt_at_ms) {
  std::lock_guard lock(mutex_);
  return record_attempt(job_id, error, next_attempt_at_ms);
}

Status JobStore::fail_job_now(std::string_view job_id, std::string_view error) {
  std::lock_guard lock(mutex_);
  DOVREL_TRY(record_attempt(job_id, error, std::nullopt));
  return {};
}

Result<JobStatus> JobStore::record_attempt(std::string_view job_id, std::string_view error,
                                           std::optional<std::int64_t> retry_at) {
  const std::int64_t now = now_ms();

  {
    Statement count = DOVREL_TRY(statements_->use(Query::failure_count));
    count.bind_text(1, error);
    count.bind_int64(2, now);
    count.bind_text(3, job_id);
    DOVREL_TRY(count.run());
  }

  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 0;
  {
    Statement read = DOVREL_TRY(statements_->use(Query::failure_read));
    read.bind_text(1, job_id);
    if (!DOVREL_TRY(read.step()))
      return fail(std::string(no_rows_text));
    attempts = DOVREL_TRY(read_count(read.get(), 0));
    max_attempts = DOVREL_TRY(read_count(read.get(), 1));
  }

  if (retry_at && attempts < max_attempts) {
    Statement requeue = DOVREL_TRY(statements_->use(Query::failure_requeue));
    requeue.bind_int64(1, *retry_at);
    requeue.bind_int64(2, now);
    requeue.bind_text(3, job_id);
    DOVREL_TRY(requeue.run());
    return JobStatus::queued;
  }

  Statement give_up = DOVREL_TRY(statements_->use(Query::failure_fail));
  give_up.bind_int64(1, now);
  give_up.bind_text(2, job_id);
  DOVREL_TRY(give_up.run());
  return JobStatus::failed;
}

Result<bool> JobStore::cancel_queued_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  Statement statement = DOVREL_TRY(statements_->use(Query::cancel));
  statement.bind_int64(1, now_ms());
  statement.bind_text(2, job_id);
  DOVREL_TRY(statement.run());
  return sqlite3_changes(db_.get()) > 0;
}

Result<std::vector<JobRecord>> JobStore::recover_stuck_jobs() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    {
      Statement find = DOVREL_TRY(statements_->use(Query::stuck_find));
      while (DOVREL_TRY(find.step()))
        ids.push_back(DOVREL_TRY(read_text(find.get(), 0)));
    }
    if (ids.empty())
      return std::vector<JobRecord>();

    Statement requeue = DOVREL_TRY(statements_->use(Query::stuck_requeue));
    requeue.bind_int64(1, now_ms());
    DOVREL_TRY(requeue.run());
  }

  std::vector<JobRecord> requeued;
  requeued.reserve(ids.size());
  for (const std::string& id : ids) {
    if (std::optional<JobRecord> job = DOVREL_TRY(get_job(id)))
      requeued.push_back(std::move(*job));
  }
  return requeued;
}

}  // namespace dovrel::queue
