/*
 * Test fixtures for the job store. RawDb opens its own connection to the store's SQLite file, so
 * tests can write rows the store would never produce and read back exactly what was stored.
 * StoreTest opens a store in a fresh temporary directory before each test. Its helpers wrap
 * insert, lookup and claim: a failed call records a test failure and returns an empty value
 * instead of stopping the test.
 */
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "queue/store.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::queue::test {

// A second, plain connection to a store's file, for arranging rows the store's own
// operations cannot make and for looking at the file the way another program would.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
    // Waits up to five seconds for a lock held by the store's own connection instead of failing at
    // once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  // The object owns the handle and closes it on destruction, so a copy would close it twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    // sqlite3_free accepts a null pointer, so this runs whether or not an error message was
    // allocated.
    sqlite3_free(message);
  }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // SQLite converts integers and reals to text here; a NULL column gives a null pointer,
        // which becomes "NULL".
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string value(const std::string& sql) {
    auto all = rows(sql);
    // An empty result reads as "<no row>", which no count or status query returns, so a missing
    // row cannot pass as an expected value.
    if (all.empty() || all[0].empty())
      return "<no row>";
    return all[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// A store on a fresh file in its own temporary directory, with the clock put back after.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store = *opened;
  }
  // Tests shift the store's clock to order rows by time; resetting it here keeps one test's offset
  // from reaching the next.
  void TearDown() override { dovrel::testing::set_clock_offset_ms(0); }

  std::filesystem::path db_file() const { return dir / "print_queue.sqlite3"; }

  JobRecord insert(const std::string& printer_id = "printer-1",
                   std::optional<std::string> key = std::nullopt,
                   std::optional<std::string> kind = std::nullopt) {
    auto inserted = store->insert_or_existing(printer_id, "receipt", key, {0x1B, 0x40}, kind);
    EXPECT_TRUE(inserted.has_value()) << inserted.error();
    return inserted ? inserted->job : JobRecord{};
  }

  JobRecord job(const std::string& id) {
    auto found = store->get_job(id);
    EXPECT_TRUE(found.has_value()) << found.error();
    // The two checks tell apart a failed query and a query that found no such job.
    EXPECT_TRUE(found.has_value() && found->has_value()) << "no job " << id;
    return found && *found ? **found : JobRecord{};
  }

  std::string claim(const std::string& printer_id = "printer-1") {
    auto claimed = store->claim_next(printer_id);
    EXPECT_TRUE(claimed.has_value()) << claimed.error();
    return claimed && *claimed ? (*claimed)->id : std::string();
  }

  dovrel::test::TempDir dir;
  std::shared_ptr<JobStore> store;
};

}  // namespace dovrel::queue::test
