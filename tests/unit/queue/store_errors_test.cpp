/*
 * Makes store operations fail by adding a trigger that aborts changes to print_jobs with an
 * I/O-style message, then checks the error text each call returns and what the row holds
 * afterwards. Triggers are created and dropped through a separate connection to the same file.
 * Each refusal must be removed with allow() before the next is created, since both use the one
 * trigger name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store_fixture.hpp"

namespace dovrel::queue::test {
namespace {

// The database refuses a change through a trigger, the way a full disk or a lock would,
// and the store passes its text on.
class StoreErrors : public StoreTest {
 protected:
  // A BEFORE trigger runs ahead of the row change, so RAISE(ABORT) cancels the statement and the
  // store sees the raised text as its error; `when` narrows the refusal to certain transitions,
  // and the default "1" refuses every such event.
  void refuse(const std::string& event, const std::string& when = "1") {
    RawDb raw(db_file());
    raw.exec("CREATE TRIGGER refuse BEFORE " + event + " ON print_jobs WHEN " + when +
             " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  }
  void allow() {
    RawDb raw(db_file());
    raw.exec("DROP TRIGGER refuse");
  }
  // Reads a column through a fresh connection, showing what is in the file rather than what the
  // store last returned.
  std::string column(const std::string& name, const std::string& id) {
    RawDb raw(db_file());
    return raw.value("SELECT " + name + " FROM print_jobs WHERE id = '" + id + "'");
  }
};

TEST_F(StoreErrors, AFailedInsertIsReportedWithItsPrefixAndLeavesNoRow) {
  refuse("INSERT");
  auto inserted =
      store->insert_or_existing("printer-1", "receipt", std::string("k"), {1}, std::nullopt);
  ASSERT_FALSE(inserted.has_value());
  // Only the insert adds a prefix to the database's text; the other operations below pass it on
  // bare.
  EXPECT_EQ(inserted.error(), "could not enqueue job: disk I/O error");
  RawDb raw(db_file());
  EXPECT_EQ(raw.value("SELECT count(*) FROM print_jobs"), "0");
}

TEST_F(StoreErrors, OtherOperationsPassTheTextOnUnchanged) {
  const JobRecord queued = insert();
  ASSERT_EQ(claim(), queued.id);

  refuse("UPDATE", "NEW.status = 'success'");
  auto success = store->mark_success(queued.id);
  ASSERT_FALSE(success.has_value());
  EXPECT_EQ(success.error(), "disk I/O error");
  EXPECT_EQ(column("status", queued.id), "printing");
  allow();

  refuse("UPDATE", "NEW.status = 'cancelled'");
  const JobRecord other = insert();
  auto cancelled = store->cancel_queued_job(other.id);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "disk I/O error");
  allow();

  // Only the move from printing back to queued is refused, so recovery fails and the job claimed
  // at the start stays printing.
  refuse("UPDATE", "NEW.status = 'queued' AND OLD.status = 'printing'");
  auto recovered = store->recover_stuck_jobs();
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error(), "disk I/O error");
  EXPECT_EQ(column("status", queued.id), "printing");
  allow();
}

TEST_F(StoreErrors, AFailedClaimIsRolledBack) {
  const JobRecord queued = insert();
  refuse("UPDATE", "NEW.status = 'printing'");
  auto claimed = store->claim_next("printer-1");
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), "disk I/O error");
  EXPECT_EQ(column("status", queued.id), "queued");
  allow();

  // No transaction was left open: another connection can write, and the claim works.
  RawDb raw(db_file());
  // The raw connection waits up to five seconds for a lock; had the failed claim left its
  // transaction open, this write would time out and record a failure.
  raw.exec("UPDATE print_jobs SET job_kind = 'x' WHERE id = '" + queued.id + "'");
  EXPECT_EQ(claim(), queued.id);
}

TEST_F(StoreErrors, AFailedFinalStepOfFailJobNowKeepsTheCountedAttempt) {
  const JobRecord queued = insert();
  ASSERT_EQ(claim(), queued.id);
  refuse("UPDATE", "NEW.status = 'failed'");
  auto status = store->fail_job_now(queued.id, "printer is no longer registered");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "disk I/O error");
  // The attempt count and error text written before the refused status change stay in the file,
  // even though the call reports failure.
  EXPECT_EQ(column("attempts", queued.id), "1");
  EXPECT_EQ(column("last_error", queued.id), "printer is no longer registered");
  EXPECT_EQ(column("status", queued.id), "printing");
}

}  // namespace
}  // namespace dovrel::queue::test
