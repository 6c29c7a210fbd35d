/*
 * Checks what open_store makes of a data directory. A new file gets the print_jobs table, two
 * non-unique indexes and WAL journaling, and a reopened file keeps its rows and keys. The file and
 * its WAL and shared-memory companions get mode 0600. Failures report a prefixed SQLite message.
 * Directory names holding characters that have a meaning in SQLite URIs are shown to be used
 * exactly as written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store_fixture.hpp"
#include "support/scoped_umask.hpp"

namespace dovrel::queue::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(StoreOpen, ANewFileGetsTheTableAndBothIndexesInWalMode) {
  dovrel::test::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error();

  RawDb raw(dir / "print_queue.sqlite3");
  // Automatic indexes are left out; SQLite makes one for the PRIMARY KEY on the TEXT id column,
  // and the store's schema does not name it.
  EXPECT_EQ(raw.rows("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE "
                     "'sqlite_autoindex_%' ORDER BY type, name"),
            (Rows{{"index", "idx_jobs_idempotency", "print_jobs"},
                  {"index", "idx_jobs_printer_status", "print_jobs"},
                  {"table", "print_jobs", "print_jobs"}}));
  // cid, name, type, notnull, dflt_value, pk
  EXPECT_EQ(raw.rows("PRAGMA table_info(print_jobs)"),
            (Rows{{"0", "id", "TEXT", "0", "NULL", "1"},
                  {"1", "printer_id", "TEXT", "1", "NULL", "0"},
                  {"2", "role", "TEXT", "1", "NULL", "0"},
                  {"3", "idempotency_key", "TEXT", "0", "NULL", "0"},
                  {"4", "bytes", "BLOB", "1", "NULL", "0"},
                  {"5", "status", "TEXT", "1", "NULL", "0"},
                  {"6", "attempts", "INTEGER", "1", "0", "0"},
                  {"7", "max_attempts", "INTEGER", "1", "5", "0"},
                  {"8", "last_error", "TEXT", "0", "NULL", "0"},
                  {"9", "job_kind", "TEXT", "0", "NULL", "0"},
                  {"10", "created_at_ms", "INTEGER", "1", "NULL", "0"},
                  {"11", "updated_at_ms", "INTEGER", "1", "NULL", "0"},
                  {"12", "next_attempt_at_ms", "INTEGER", "1", "NULL", "0"}}));
  EXPECT_EQ(
      raw.rows("SELECT name FROM pragma_index_info('idx_jobs_printer_status') ORDER BY seqno"),
      (Rows{{"printer_id"}, {"status"}, {"next_attempt_at_ms"}}));
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('idx_jobs_idempotency') ORDER BY seqno"),
            (Rows{{"printer_id"}, {"idempotency_key"}}));
  // Neither index is unique, so one live job per key is kept by the store's lookup, not by a
  // constraint; store_idempotency_test builds two live rows with one key by hand.
  EXPECT_EQ(raw.rows("SELECT name, \"unique\" FROM pragma_index_list('print_jobs') WHERE name "
                     "LIKE 'idx_%' ORDER BY name"),
            (Rows{{"idx_jobs_idempotency", "0"}, {"idx_jobs_printer_status", "0"}}));
  // WAL mode is recorded in the database file, so a second connection reads back the mode the
  // store set.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

TEST(StoreOpen, ReopeningAStoreFileKeepsItsRows) {
  dovrel::test::TempDir dir;
  std::vector<JobRecord> written;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error();
    for (const char* key : {"a", "b"}) {
      auto inserted = (*store)->insert_or_existing("printer-1", "receipt", std::string(key), {0x41},
                                                   "test_receipt");
      ASSERT_TRUE(inserted.has_value()) << inserted.error();
      written.push_back(inserted->job);
    }
    // The claim changes a row; written[0] is read again afterwards, so the comparison after
    // reopening covers what the claim wrote.
    ASSERT_TRUE((*store)->claim_next("printer-1").has_value());
    auto again = (*store)->get_job(written[0].id);
    ASSERT_TRUE(again.has_value() && again->has_value());
    written[0] = **again;
  }

  // The first store was destroyed at the closing brace, so this open sees only what reached the
  // file.
  auto reopened = open_store(dir.path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  for (const JobRecord& job : written) {
    auto found = (*reopened)->get_job(job.id);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, job);
  }
  auto same_key = (*reopened)->insert_or_existing("printer-1", "receipt", std::string("b"), {0x41},
                                                  std::nullopt);
  ASSERT_TRUE(same_key.has_value()) << same_key.error();
  // Key "b" still finds its job after a reopen, so the lookup works from stored rows.
  EXPECT_FALSE(same_key->was_new);
  EXPECT_EQ(same_key->job.id, written[1].id);
}

// SQLite gives the write-ahead log and the shared memory the database file's mode.
TEST(StoreOpen, TheDatabaseAndTheFilesBesideItAreTheUsersAloneWhateverTheUmask) {
  dovrel::test::TempDir dir;
  // Under umask 022 a new file would otherwise be readable by group and others; the test expects
  // 0600 regardless.
  const dovrel::test::ScopedUmask umask(022);
  auto store = open_store(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error();
  // The insert makes the store write, so the -wal and -shm files exist for the check below.
  auto inserted =
      (*store)->insert_or_existing("printer-1", "receipt", std::nullopt, {0x41}, std::nullopt);
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  for (const char* name :
       {"print_queue.sqlite3", "print_queue.sqlite3-wal", "print_queue.sqlite3-shm"}) {
    EXPECT_EQ(std::filesystem::status(dir / name).permissions(), std::filesystem::perms(0600))
        << name;
  }
}

TEST(StoreOpen, AFileThatIsNotADatabaseFailsAtTheWalStep) {
  dovrel::test::TempDir dir;
  std::string junk;
  for (int i = 0; i < 64; ++i)
    junk += "this is not an SQLite database file\n";
  // 64 lines of 36 bytes give 2304 bytes of text: the file is neither empty nor a database.
  dovrel::test::write_file(dir / "print_queue.sqlite3", junk);

  auto store = open_store(dir.path());
  ASSERT_FALSE(store.has_value());
  // The error comes from the WAL step, as its prefix shows, not from opening the file.
  EXPECT_EQ(store.error(), "could not enable WAL mode: file is not a database");
  EXPECT_EQ(dovrel::test::read_file(dir / "print_queue.sqlite3"), junk) << "left as it was";
}

TEST(StoreOpen, AMissingDataDirectoryFailsToOpen) {
  dovrel::test::TempDir dir;
  // SQLite does not create missing directories, so the open step itself fails and the message
  // carries its prefix.
  auto store = open_store(dir / "does-not-exist");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "could not open queue database: unable to open database file");
}

// Characters that mean something in a URI stay part of the directory's name.
TEST(StoreOpen, UriCharactersInTheDataDirectoryNameAreJustCharacters) {
  dovrel::test::TempDir dir;
  const std::vector<std::string> names = {"q?mode=ro", "h#frag",    "p%41%00",
                                          "file:x",    "sp ace",    "amp&vfs=unix-none",
                                          "ü✓",        "semi;colon"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto data_dir = dir / name;
    std::filesystem::create_directory(data_dir);
    {
      // The store is closed at the end of this block, before a raw connection reads the count.
      auto store = open_store(data_dir);
      ASSERT_TRUE(store.has_value()) << store.error();
      auto inserted =
          (*store)->insert_or_existing("printer-1", "receipt", std::nullopt, {0x41}, std::nullopt);
      ASSERT_TRUE(inserted.has_value()) << inserted.error();
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "print_queue.sqlite3"));
    RawDb raw(data_dir / "print_queue.sqlite3");
    EXPECT_EQ(raw.value("SELECT count(*) FROM print_jobs"), "1");
  }
  // Nothing was created beside the directories under a truncated or decoded name.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  // With eight names there must be exactly eight entries.
  EXPECT_EQ(entries, names.size());
}

// A relative data directory that starts with "file:" is a directory, not a URI.
TEST(StoreOpen, ARelativeDataDirectoryStartingWithFileIsAPath) {
  dovrel::test::TempDir dir;
  const auto previous = std::filesystem::current_path();
  // Changing the working directory makes the relative name resolve inside the temporary directory.
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directory("file:data?mode=memory");
  auto store = open_store("file:data?mode=memory");
  // The old working directory is restored before any ASSERT can return early, so later tests run
  // from where they started.
  std::filesystem::current_path(previous);

  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_TRUE((*store)->insert_or_existing("p", "receipt", std::nullopt, {1}, std::nullopt));
  // The file sits inside a real directory with the literal name, so "?mode=memory" did not produce
  // an in-memory database.
  EXPECT_TRUE(
      std::filesystem::is_regular_file(dir / "file:data?mode=memory" / "print_queue.sqlite3"));
}

}  // namespace
}  // namespace dovrel::queue::test
