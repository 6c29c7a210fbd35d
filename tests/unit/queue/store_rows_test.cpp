/*
 * Checks how the store turns rows into JobRecord values and how it fails when a row holds
 * something it cannot read. A raw connection writes unknown statuses, wrongly typed or
 * out-of-range columns and a NULL id. Each test then checks the error text, that no partial list
 * comes back, that failed reads and claims leave no lock or open transaction, and that history is
 * ordered, limited and filtered. Status words and JSON serialization are checked on their own,
 * without a database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace dovrel::queue::test {
namespace {

using dovrel::testing::set_clock_offset_ms;

class StoreRows : public StoreTest {};

TEST(JobStatusWords, RoundTripAndExactMatchOnly) {
  for (JobStatus status : {JobStatus::queued, JobStatus::printing, JobStatus::success,
                           JobStatus::failed, JobStatus::cancelled}) {
    // Every status maps to a word and back to itself.
    EXPECT_EQ(parse_job_status(job_status_word(status)), status);
  }
  EXPECT_EQ(job_status_word(JobStatus::cancelled), "cancelled");
  // Matching is exact: other letter case, surrounding spaces, the one-l spelling and the empty
  // word are all rejected.
  for (const char* word : {"Queued", "QUEUED", " queued", "queued ", "canceled", "", "done"}) {
    EXPECT_EQ(parse_job_status(word), std::nullopt) << '"' << word << '"';
  }
}

TEST_F(StoreRows, AnUnknownStatusWordReadsAsFailed) {
  RawDb raw(db_file());
  for (const std::string word : {"Queued", "PRINTING", "done", ""}) {
    SCOPED_TRACE(word);
    const JobRecord queued = insert();
    raw.exec("UPDATE print_jobs SET status = '" + word + "' WHERE id = '" + queued.id + "'");
    // A word parse_job_status rejects is read back as failed rather than making the read fail.
    EXPECT_EQ(job(queued.id).status, JobStatus::failed);
    // Not queued in the database's eyes either: it is neither claimed nor cancelled.
    EXPECT_EQ(store->cancel_queued_job(queued.id), false);
  }
  // All four rows hold unknown words, so no job counts as queued: the call succeeds with an empty
  // result.
  auto claimed = store->claim_next("printer-1");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_FALSE(claimed->has_value());
}

TEST_F(StoreRows, ABadColumnFailsEveryOperationThatReadsTheRow) {
  struct Case {
    std::string assignment;
    std::string named;
  };
  // The index in each message counts columns of the store's own query, not the table's order:
  // attempts is column 6 in table_info but index 4 here. 4294967296 is 2^32, one past the unsigned
  // 32-bit maximum.
  const Case cases[] = {
      {"attempts = 'x'", "column attempts (index 4) is TEXT, expected INTEGER"},
      {"attempts = 4294967296",
       "column attempts (index 4) holds 4294967296, outside the unsigned 32-bit range"},
      {"max_attempts = -1",
       "column max_attempts (index 5) holds -1, outside the unsigned 32-bit range"},
      {"attempts = 1.5", "column attempts (index 4) is REAL, expected INTEGER"},
      {"role = X'00'", "column role (index 2) is BLOB, expected TEXT"},
      {"role = CAST(X'C328' AS TEXT)", "column role (index 2) holds text that is not valid UTF-8"},
      {"status = X'717565756564'", "column status (index 3) is BLOB, expected TEXT"},
      {"last_error = X'01'", "column last_error (index 6) is BLOB, expected TEXT or NULL"},
      {"job_kind = 2.5", "column job_kind (index 7) is TEXT"},  // TEXT affinity: reads fine
      {"created_at_ms = 'soon'", "column created_at_ms (index 8) is TEXT, expected INTEGER"},
      {"updated_at_ms = 'later'", "column updated_at_ms (index 9) is TEXT, expected INTEGER"},
      // A TEXT primary key admits NULL; such a row is only reached through the history.
      {"id = NULL", "column id (index 0) is NULL, expected TEXT"},
  };
  RawDb raw(db_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    const JobRecord queued = insert();
    // One column of a freshly inserted row is spoiled per case, and the row is deleted afterwards,
    // so only one bad row exists at a time.
    raw.exec("UPDATE print_jobs SET " + c.assignment + " WHERE id = '" + queued.id + "'");

    auto history = store->list_history(std::nullopt, 100);
    // A real written into job_kind is stored as the text "2.5" through the column's TEXT affinity,
    // so this case reads successfully.
    if (c.assignment.starts_with("job_kind")) {
      EXPECT_TRUE(history.has_value());
      EXPECT_EQ(job(queued.id).job_kind, "2.5");
    } else {
      // One bad row fails the whole listing: the store returns an error, not the rows it could
      // read.
      ASSERT_FALSE(history.has_value()) << "no partial list";
      EXPECT_EQ(history.error(), c.named);
    }
    // get_job cannot match a NULL id, so that case is checked only through the history, as is the
    // job_kind case that reads fine.
    if (!c.assignment.starts_with("job_kind") && !c.assignment.starts_with("id")) {
      auto single = store->get_job(queued.id);
      ASSERT_FALSE(single.has_value());
      EXPECT_EQ(single.error(), c.named);
    }
    raw.exec("DELETE FROM print_jobs");
  }
}

// The store keeps its statements compiled between calls; one that failed half-way through a
// row must still be reset, or it would hold a read lock on the file (blocking a checkpoint by
// another program) and hand its next caller the rest of the old result.
TEST_F(StoreRows, AStatementThatFailedOnARowHoldsNothingAfterwards) {
  RawDb raw(db_file());
  const JobRecord bad = insert();
  const JobRecord good = insert();
  // Only one row is spoiled; reading the other afterwards shows the store still works after the
  // failures.
  raw.exec("UPDATE print_jobs SET attempts = 'x' WHERE id = '" + bad.id + "'");

  EXPECT_FALSE(store->get_job(bad.id).has_value());
  EXPECT_FALSE(store->list_history(std::nullopt, 100).has_value());
  // The first column of wal_checkpoint is 0 when nothing blocked the checkpoint; a read left open
  // by the store's statements would make it 1.
  EXPECT_EQ(raw.value("PRAGMA wal_checkpoint(TRUNCATE)"), "0") << "a read lock is still held";

  EXPECT_EQ(job(good.id), good);
  // After the row is repaired, listing again must start a fresh result and give both rows, not the
  // rest of the failed one.
  raw.exec("UPDATE print_jobs SET attempts = 0 WHERE id = '" + bad.id + "'");
  auto history = store->list_history(std::nullopt, 100);
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_EQ(history->size(), 2u);
}

TEST_F(StoreRows, TheLargestCountsStillRead) {
  const JobRecord queued = insert();
  RawDb raw(db_file());
  raw.exec("UPDATE print_jobs SET attempts = 4294967295, max_attempts = 4294967295 WHERE id = '" +
           queued.id + "'");
  const JobRecord read = job(queued.id);
  // 4294967295 is the largest unsigned 32-bit value and reads back unchanged; the bad-column cases
  // start one above it.
  EXPECT_EQ(read.attempts, 4294967295u);
  EXPECT_EQ(read.max_attempts, 4294967295u);
}

TEST_F(StoreRows, ABadClaimRowFailsTheClaimAndLeavesTheJobQueued) {
  RawDb raw(db_file());
  // Each assignment spoils a column the claim must read: text in attempts, text where bytes
  // expects a blob, and a max_attempts one past the 32-bit range.
  for (const std::string assignment :
       {"attempts = 'x'", "bytes = 'text, not a blob'", "max_attempts = 4294967296"}) {
    SCOPED_TRACE(assignment);
    const JobRecord queued = insert();
    raw.exec("UPDATE print_jobs SET " + assignment + " WHERE id = '" + queued.id + "'");
    auto claimed = store->claim_next("printer-1");
    ASSERT_FALSE(claimed.has_value());
    EXPECT_NE(claimed.error().find("column"), std::string::npos) << claimed.error();
    // The claim's change to printing is undone together with the failed read.
    EXPECT_EQ(raw.value("SELECT status FROM print_jobs WHERE id = '" + queued.id + "'"), "queued");
    // Deleting the row keeps it from being the next candidate in the following round.
    raw.exec("DELETE FROM print_jobs WHERE id = '" + queued.id + "'");
  }
  // The failed claims left no transaction open.
  const JobRecord fine = insert();
  // If a failed claim had left its transaction open, this claim would not succeed.
  EXPECT_EQ(claim(), fine.id);
}

TEST_F(StoreRows, HistoryIsNewestFirstLimitedAndFiltered) {
  std::vector<JobRecord> jobs;
  for (int i = 0; i < 5; ++i) {
    // Each insert is 1000 ms later than the one before, so creation times order the rows; even i
    // go to printer-1 and odd i to printer-2.
    set_clock_offset_ms(i * 1000);
    jobs.push_back(insert(i % 2 == 0 ? "printer-1" : "printer-2"));
  }
  auto ids = [](const Result<std::vector<JobRecord>>& list) {
    std::vector<std::string> out;
    EXPECT_TRUE(list.has_value()) << list.error();
    if (list) {
      for (const JobRecord& job : *list)
        out.push_back(job.id);
    }
    return out;
  };
  using Ids = std::vector<std::string>;
  // Newest first: jobs 4 down to 0.
  EXPECT_EQ(ids(store->list_history(std::nullopt, 100)),
            (Ids{jobs[4].id, jobs[3].id, jobs[2].id, jobs[1].id, jobs[0].id}));
  EXPECT_EQ(ids(store->list_history(std::nullopt, 2)), (Ids{jobs[4].id, jobs[3].id}));
  // A limit of 0 gives an empty list, not every row.
  EXPECT_EQ(ids(store->list_history(std::nullopt, 0)), Ids{});
  EXPECT_EQ(ids(store->list_history(std::string("printer-1"), 100)),
            (Ids{jobs[4].id, jobs[2].id, jobs[0].id}));
  EXPECT_EQ(ids(store->list_history(std::string("printer-2"), 1)), (Ids{jobs[3].id}));
  EXPECT_EQ(ids(store->list_history(std::string("printer-9"), 100)), Ids{});
  // The largest unsigned 32-bit limit is accepted and returns all 5 rows.
  EXPECT_EQ(ids(store->list_history(std::nullopt, 4294967295u)).size(), 5u);

  auto full = store->list_history(std::string("printer-2"), 100);
  ASSERT_TRUE(full.has_value());
  // The listed record equals the one insert returned in every field, not only in id.
  EXPECT_EQ(full->front(), jobs[3]);
}

TEST(SerializeJobRecord, KeysInRecordOrderWithNullsForAbsentOptionals) {
  JobRecord job{"6f1c0b6e-2d3a-4c59-9a1b-0c2d3e4f5a6b",
                "p-1",
                "receipt",
                JobStatus::queued,
                0,
                5,
                std::nullopt,
                std::nullopt,
                1700000000000,
                1700000000000};
  // Ten record fields give ten camel-cased keys in record order; absent optionals appear as null
  // rather than being left out.
  EXPECT_EQ(serialize_job_record(job).dump(),
            R"({"id":"6f1c0b6e-2d3a-4c59-9a1b-0c2d3e4f5a6b","printerId":"p-1","role":"receipt",)"
            R"("status":"queued","attempts":0,"maxAttempts":5,"lastError":null,"jobKind":null,)"
            R"("createdAtMs":1700000000000,"updatedAtMs":1700000000000})");

  job.status = JobStatus::failed;
  job.attempts = 4294967295u;
  job.last_error = "printer is no longer registered";
  job.job_kind = "test_receipt";
  job.updated_at_ms = -1;
  // Extremes pass through as plain numbers: the 32-bit maximum count and a negative time.
  EXPECT_EQ(serialize_job_record(job).dump(),
            R"({"id":"6f1c0b6e-2d3a-4c59-9a1b-0c2d3e4f5a6b","printerId":"p-1","role":"receipt",)"
            R"("status":"failed","attempts":4294967295,"maxAttempts":5,)"
            R"("lastError":"printer is no longer registered","jobKind":"test_receipt",)"
            R"("createdAtMs":1700000000000,"updatedAtMs":-1})");
}

}  // namespace
}  // namespace dovrel::queue::test
