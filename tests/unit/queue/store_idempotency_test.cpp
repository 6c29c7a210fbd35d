/*
 * Checks how insert_or_existing uses an idempotency key. While a job for the same printer and key
 * is queued, printing or succeeded, the call returns that job with was_new false; failed or
 * cancelled jobs release the key. Statuses and keys are changed through a raw connection, so each
 * state is reached without a worker. Row counts read from the file confirm how many jobs exist.
 */
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "store_fixture.hpp"

namespace dovrel::queue::test {
namespace {

using dovrel::testing::set_clock_offset_ms;

class StoreIdempotency : public StoreTest {
 protected:
  // Records a failure and returns an empty Inserted when the store errors, so a loop keeps going
  // and reports every bad case.
  Inserted submit(const std::string& printer_id, const std::optional<std::string>& key) {
    auto inserted = store->insert_or_existing(printer_id, "receipt", key, {0x0A}, std::nullopt);
    EXPECT_TRUE(inserted.has_value()) << inserted.error();
    return inserted ? *inserted : Inserted{};
  }

  std::string row_count() {
    RawDb raw(db_file());
    return raw.value("SELECT count(*) FROM print_jobs");
  }
};

TEST_F(StoreIdempotency, SameKeyReturnsTheLiveJobWhateverItsState) {
  RawDb raw(db_file());
  const Inserted first = submit("printer-1", "order-17");
  ASSERT_TRUE(first.was_new);
  // queued, then printing, then succeeded: each time the same job comes back.
  for (const std::string status : {"queued", "printing", "success"}) {
    SCOPED_TRACE(status);
    raw.exec("UPDATE print_jobs SET status = '" + status + "' WHERE id = '" + first.job.id + "'");
    const Inserted again = submit("printer-1", "order-17");
    EXPECT_FALSE(again.was_new);
    EXPECT_EQ(again.job.id, first.job.id);
    EXPECT_EQ(again.job.status, parse_job_status(status));
  }
  EXPECT_EQ(row_count(), "1");
}

TEST_F(StoreIdempotency, FailedOrCancelledJobsDoNotHoldTheirKey) {
  RawDb raw(db_file());
  for (const std::string status : {"failed", "cancelled"}) {
    SCOPED_TRACE(status);
    // Each status gets its own key, so the job left from the other pass cannot answer this pass's
    // lookup.
    const std::string key = "key-" + status;
    const Inserted first = submit("printer-1", key);
    raw.exec("UPDATE print_jobs SET status = '" + status + "' WHERE id = '" + first.job.id + "'");
    const Inserted second = submit("printer-1", key);
    EXPECT_TRUE(second.was_new);
    EXPECT_NE(second.job.id, first.job.id);
    EXPECT_EQ(second.job.status, JobStatus::queued);
    // From now on the new job is the one the key finds.
    const Inserted third = submit("printer-1", key);
    EXPECT_FALSE(third.was_new);
    EXPECT_EQ(third.job.id, second.job.id);
  }
}

TEST_F(StoreIdempotency, TheNewestMatchingJobIsReturned) {
  RawDb raw(db_file());
  // The older job is stamped one second back, so the two rows' creation times differ by 1000 ms.
  set_clock_offset_ms(-1000);
  const Inserted older = submit("printer-1", "k");
  // A second live job with the same key can exist in a file written by hand.
  raw.exec("UPDATE print_jobs SET idempotency_key = 'other' WHERE id = '" + older.job.id + "'");
  set_clock_offset_ms(0);
  // With the older row's key renamed, this submit finds no live match and creates a second row.
  const Inserted newer = submit("printer-1", "k");
  ASSERT_TRUE(newer.was_new);
  // Putting the key back leaves two live rows under "k"; the lookup must pick the one created
  // later.
  raw.exec("UPDATE print_jobs SET idempotency_key = 'k' WHERE id = '" + older.job.id + "'");

  const Inserted found = submit("printer-1", "k");
  EXPECT_FALSE(found.was_new);
  EXPECT_EQ(found.job.id, newer.job.id);
}

TEST_F(StoreIdempotency, KeysBelongToOnePrinterAndTheEmptyKeyIsAKey) {
  const Inserted mine = submit("printer-1", "shared");
  const Inserted theirs = submit("printer-2", "shared");
  EXPECT_TRUE(theirs.was_new);
  EXPECT_NE(theirs.job.id, mine.job.id);
  EXPECT_EQ(theirs.job.printer_id, "printer-2");

  const Inserted empty = submit("printer-1", "");
  EXPECT_TRUE(empty.was_new);
  const Inserted empty_again = submit("printer-1", "");
  EXPECT_FALSE(empty_again.was_new);
  EXPECT_EQ(empty_again.job.id, empty.job.id);

  // No key at all is not the empty key: every such insert is new.
  EXPECT_TRUE(submit("printer-1", std::nullopt).was_new);
  EXPECT_TRUE(submit("printer-1", std::nullopt).was_new);
  // Rows are mine, theirs, empty and the two keyless jobs: 5 in all, since empty_again returned
  // the existing row.
  EXPECT_EQ(row_count(), "5");
}

TEST_F(StoreIdempotency, ConcurrentInsertsOfOneKeyMakeOneJob) {
  constexpr int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    const std::string key = "race-" + std::to_string(round);
    std::latch start(2);
    // Both slots start as errors, so a thread that never stored its result fails the checks below.
    Result<Inserted> results[2] = {fail("not run"), fail("not run")};
    auto racer = [&](int slot) {
      // The latch releases both threads together, so their inserts overlap as closely as the test
      // can arrange.
      start.arrive_and_wait();
      results[slot] =
          store->insert_or_existing("printer-1", "receipt", key, {0x1B, 0x40}, std::nullopt);
    };
    std::thread a(racer, 0);
    std::thread b(racer, 1);
    a.join();
    b.join();

    ASSERT_TRUE(results[0].has_value()) << results[0].error();
    ASSERT_TRUE(results[1].has_value()) << results[1].error();
    ASSERT_EQ(results[0]->job.id, results[1]->job.id) << "round " << round;
    // Exactly one of the two calls created the job; the other found it.
    ASSERT_NE(results[0]->was_new, results[1]->was_new) << "round " << round;
  }
  // One row per round: 200 rounds give 200 rows.
  EXPECT_EQ(row_count(), std::to_string(rounds));
}

}  // namespace
}  // namespace dovrel::queue::test
