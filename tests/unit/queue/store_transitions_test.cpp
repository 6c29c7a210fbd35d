/*
 * Tests the print-job store's state machine against a real SQLite file. Each test drives the store
 * through its public calls, then checks the row two ways: through the store's own read-back and
 * through a separate raw connection to the same file. Jobs go from queued to printing on a claim.
 * From printing they go back to queued or on to failed on a failure, or to success; a queued job
 * can be cancelled. The raw connection also forces rows straight into states that would otherwise
 * take several calls to reach. set_clock_offset_ms shifts the clock so that creation order and due
 * times can be set exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>

#include "store_fixture.hpp"

namespace dovrel::queue::test {
namespace {

using dovrel::testing::set_clock_offset_ms;

// Fixture that adds one raw read to the shared store fixture; it owns no state of its own.
class StoreTransitions : public StoreTest {
 protected:
  // Reads next_attempt_at_ms straight from the table as text, so callers compare it with
  // std::to_string of the expected milliseconds.
  std::string next_attempt_of(const std::string& id) {
    RawDb raw(db_file());
    return raw.value("SELECT next_attempt_at_ms FROM print_jobs WHERE id = '" + id + "'");
  }
};

TEST_F(StoreTransitions, InsertQueuesAFreshJob) {
  // Reading the clock before and after the insert bounds created_at_ms without assuming an exact
  // time.
  const std::int64_t before = now_ms();
  auto inserted =
      store->insert_or_existing("printer-1", "receipt", std::nullopt, {1, 2, 3}, "test_receipt");
  const std::int64_t after = now_ms();
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  EXPECT_TRUE(inserted->was_new);
  const JobRecord& job = inserted->job;
  // The id must have the shape of a random (version 4) UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      job.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << job.id;
  EXPECT_EQ(job.printer_id, "printer-1");
  EXPECT_EQ(job.role, "receipt");
  EXPECT_EQ(job.status, JobStatus::queued);
  EXPECT_EQ(job.attempts, 0u);
  EXPECT_EQ(job.max_attempts, 5u);
  EXPECT_EQ(job.last_error, std::nullopt);
  EXPECT_EQ(job.job_kind, "test_receipt");
  // A fresh row has never been updated, so both stamps are equal.
  EXPECT_EQ(job.created_at_ms, job.updated_at_ms);
  EXPECT_GE(job.created_at_ms, before);
  EXPECT_LE(job.created_at_ms, after);

  RawDb raw(db_file());
  // hex(bytes) of {1, 2, 3} reads 010203. A missing key comes back from the raw helper as the text
  // NULL. next_attempt_at_ms equals created_at_ms, so a new job is due at once.
  EXPECT_EQ(
      raw.rows("SELECT idempotency_key, hex(bytes), next_attempt_at_ms, created_at_ms FROM "
               "print_jobs"),
      (std::vector<std::vector<std::string>>{{"NULL", "010203", std::to_string(job.created_at_ms),
                                              std::to_string(job.created_at_ms)}}));
}

TEST_F(StoreTransitions, InsertWithoutKeyOrKindStoresNulls) {
  const JobRecord first = insert();
  const JobRecord second = insert();
  // Inserts without an idempotency key are never merged: each gets its own row and id.
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.job_kind, std::nullopt);
  RawDb raw(db_file());
  EXPECT_EQ(raw.value("SELECT count(*) FROM print_jobs WHERE idempotency_key IS NULL AND job_kind "
                      "IS NULL"),
            "2");
}

TEST_F(StoreTransitions, EmptyBytesAreStoredAndClaimedAsAnEmptyBlob) {
  auto inserted = store->insert_or_existing("printer-1", "receipt", std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  auto claimed = store->claim_next("printer-1");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  ASSERT_TRUE(claimed->has_value());
  // A zero-length payload survives insert and claim as an empty vector rather than an error or a
  // missing value.
  EXPECT_TRUE((*claimed)->bytes.empty());
}

TEST_F(StoreTransitions, ClaimReturnsTheJobAndMarksItPrinting) {
  std::vector<std::uint8_t> bytes(70000);
  // Byte i is i * 7 wrapped at 256, so any truncation or reordering of the 70000 bytes changes the
  // comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto inserted =
      store->insert_or_existing("printer-1", "receipt", std::nullopt, bytes, std::nullopt);
  ASSERT_TRUE(inserted.has_value()) << inserted.error();

  // Moving the clock 5 s ahead shows that a claim stamps updated_at_ms with the claim time, not
  // the insert time.
  set_clock_offset_ms(5000);
  auto claimed = store->claim_next("printer-1");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  ASSERT_TRUE(claimed->has_value());
  // ClaimedJob is compared whole, so the payload must come back byte for byte.
  EXPECT_EQ(**claimed, (ClaimedJob{inserted->job.id, bytes, 0, 5}));

  const JobRecord after = job(inserted->job.id);
  EXPECT_EQ(after.status, JobStatus::printing);
  EXPECT_GE(after.updated_at_ms, inserted->job.created_at_ms + 5000);
  EXPECT_EQ(after.created_at_ms, inserted->job.created_at_ms);

  // The second claim finds nothing because the only job is now printing, not queued.
  auto again = store->claim_next("printer-1");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->has_value()) << "a printing job is not claimed twice";
}

TEST_F(StoreTransitions, SuccessClearsTheLastErrorAndKeepsTheAttempts) {
  const JobRecord queued = insert();
  ASSERT_EQ(claim(), queued.id);
  // The retry time is now_ms(), so the requeued job is due at once and the next claim can take it
  // again.
  auto failure = store->record_failure(queued.id, "printer offline", now_ms());
  ASSERT_TRUE(failure.has_value()) << failure.error();
  ASSERT_EQ(job(queued.id).last_error, "printer offline");
  ASSERT_EQ(claim(), queued.id);

  // After one failure, attempts is 1 and an error is stored; success must keep that count but
  // clear the error.
  ASSERT_TRUE(store->mark_success(queued.id).has_value());
  const JobRecord done = job(queued.id);
  EXPECT_EQ(done.status, JobStatus::success);
  EXPECT_EQ(done.last_error, std::nullopt);
  EXPECT_EQ(done.attempts, 1u);
}

TEST_F(StoreTransitions, MarkSuccessOfAnUnknownJobChangesNothing) {
  const JobRecord queued = insert();
  // mark_success reports success even when no row matches, and it leaves every other row as it
  // was.
  EXPECT_TRUE(store->mark_success("no-such-job").has_value());
  EXPECT_EQ(job(queued.id), queued);
}

// One row of the failure table: the attempts forced into the row before the claim, then the status
// and count expected after one record_failure.
struct FailureCase {
  std::uint32_t attempts_before;
  JobStatus expected;
  std::uint32_t attempts_after;
};

TEST_F(StoreTransitions, RecordFailureCountsAndRequeuesOrFails) {
  // With max_attempts 5, the failure that brings attempts to 5 or more fails the job. For example,
  // 3 -> 4 stays queued, 4 -> 5 fails, and 7 -> 8 (already past the limit) also fails.
  const FailureCase cases[] = {
      {0, JobStatus::queued, 1},
      {3, JobStatus::queued, 4},
      {4, JobStatus::failed, 5},
      {7, JobStatus::failed, 8},
  };
  RawDb raw(db_file());
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "attempts " << c.attempts_before);
    const JobRecord queued = insert();
    // Setting attempts through the raw connection skips the claim-and-fail rounds that would
    // otherwise be needed to reach each starting count.
    raw.exec("UPDATE print_jobs SET attempts = " + std::to_string(c.attempts_before) +
             " WHERE id = '" + queued.id + "'");
    ASSERT_EQ(claim(), queued.id);

    // A retry 45 s ahead checks that record_failure stores the time the caller gives.
    const std::int64_t retry_at = now_ms() + 45000;
    auto status = store->record_failure(queued.id, "connection refused (os error 111)", retry_at);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, c.expected);

    const JobRecord after = job(queued.id);
    EXPECT_EQ(after.status, c.expected);
    EXPECT_EQ(after.attempts, c.attempts_after);
    EXPECT_EQ(after.max_attempts, 5u);
    EXPECT_EQ(after.last_error, "connection refused (os error 111)");
    // Only a requeued job's next attempt is checked; for a failed job the cases leave it open.
    if (c.expected == JobStatus::queued) {
      EXPECT_EQ(next_attempt_of(queued.id), std::to_string(retry_at));
    }
    // Settle the job so that the next case claims its own.
    raw.exec("UPDATE print_jobs SET status = 'failed' WHERE id = '" + queued.id + "'");
  }
}

TEST_F(StoreTransitions, RecordFailureOfAnUnknownJobFailsAndChangesNothing) {
  const JobRecord queued = insert();
  auto status = store->record_failure("no-such-job", "boom", now_ms());
  ASSERT_FALSE(status.has_value());
  // An unknown id surfaces the database layer's no-rows error instead of a status.
  EXPECT_EQ(status.error(), "query returned no rows");
  EXPECT_EQ(job(queued.id), queued);
}

// fail_job_now fails the job however many attempts are left (0 or 3 of 5). It still counts this
// attempt and leaves next_attempt_at_ms unchanged.
TEST_F(StoreTransitions, FailJobNowCountsTheAttemptAndFailsWhateverIsLeft) {
  RawDb raw(db_file());
  for (const std::uint32_t attempts_before : {0u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "attempts " << attempts_before);
    const JobRecord queued = insert();
    raw.exec("UPDATE print_jobs SET attempts = " + std::to_string(attempts_before) +
             " WHERE id = '" + queued.id + "'");
    ASSERT_EQ(claim(), queued.id);
    // Saved to show that fail_job_now does not reschedule.
    const std::string next_attempt_before = next_attempt_of(queued.id);

    auto failed = store->fail_job_now(queued.id, "printer is no longer registered");
    ASSERT_TRUE(failed.has_value()) << failed.error();

    const JobRecord after = job(queued.id);
    EXPECT_EQ(after.status, JobStatus::failed);
    EXPECT_EQ(after.attempts, attempts_before + 1);
    EXPECT_EQ(after.max_attempts, 5u);
    EXPECT_EQ(after.last_error, "printer is no longer registered");
    EXPECT_EQ(next_attempt_of(queued.id), next_attempt_before);
    // An empty id from claim means nothing is claimable, so the failed job has left the queue.
    EXPECT_EQ(claim(), "");
  }
}

TEST_F(StoreTransitions, FailJobNowOfAnUnknownJobFailsAndChangesNothing) {
  const JobRecord queued = insert();
  auto failed = store->fail_job_now("no-such-job", "printer is no longer registered");
  ASSERT_FALSE(failed.has_value());
  // Like record_failure, an unknown id yields the no-rows error and touches no other row.
  EXPECT_EQ(failed.error(), "query returned no rows");
  EXPECT_EQ(job(queued.id), queued);
}

// cancel_queued_job returns true only when it changed a row whose status was queued, whether that
// job is due now or waiting for a retry. In every other case it returns false and leaves the row
// untouched.
TEST_F(StoreTransitions, CancelOnlyTakesQueuedJobs) {
  RawDb raw(db_file());
  const JobRecord queued = insert();
  const JobRecord waiting = insert();
  // A queued job whose retry lies an hour ahead is still a queued job.
  raw.exec("UPDATE print_jobs SET attempts = 2, last_error = 'paper out', next_attempt_at_ms = " +
           std::to_string(now_ms() + 3600000) + " WHERE id = '" + waiting.id + "'");

  EXPECT_EQ(store->cancel_queued_job(queued.id), true);
  EXPECT_EQ(job(queued.id).status, JobStatus::cancelled);
  EXPECT_EQ(store->cancel_queued_job(waiting.id), true);
  const JobRecord cancelled = job(waiting.id);
  EXPECT_EQ(cancelled.status, JobStatus::cancelled);
  // Cancelling keeps the attempt count.
  EXPECT_EQ(cancelled.attempts, 2u);
  EXPECT_EQ(store->cancel_queued_job(waiting.id), false) << "already cancelled";

  // Each other status is forced through the raw connection and must survive the cancel attempt
  // unchanged.
  for (const std::string status : {"printing", "success", "failed", "cancelled"}) {
    SCOPED_TRACE(status);
    const JobRecord other = insert();
    raw.exec("UPDATE print_jobs SET status = '" + status + "' WHERE id = '" + other.id + "'");
    const JobRecord before = job(other.id);
    EXPECT_EQ(store->cancel_queued_job(other.id), false);
    EXPECT_EQ(job(other.id), before);
  }
  EXPECT_EQ(store->cancel_queued_job("no-such-job"), false);
}

// Jobs are inserted at -3 s, -2 s, -1 s and 0 s to fix the creation order. The printer-2 job sits
// among them but must never be handed to printer-1.
TEST_F(StoreTransitions, ClaimTakesThePrintersOldestDueJob) {
  set_clock_offset_ms(-3000);
  const JobRecord oldest = insert();
  set_clock_offset_ms(-2000);
  const JobRecord other_printer = insert("printer-2");
  set_clock_offset_ms(-1000);
  const JobRecord middle = insert();
  set_clock_offset_ms(0);
  const JobRecord newest = insert();

  // The oldest fails and waits a minute: the newer jobs go first meanwhile.
  ASSERT_EQ(claim(), oldest.id);
  // The failure requeues the oldest with a retry 60 s ahead, so claim_next passes over it to the
  // next due job.
  ASSERT_EQ(store->record_failure(oldest.id, "paper out", now_ms() + 60000), JobStatus::queued);
  EXPECT_EQ(claim(), middle.id);
  EXPECT_EQ(job(newest.id).status, JobStatus::queued);
  EXPECT_EQ(claim(), newest.id);
  auto none = store->claim_next("printer-1");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value()) << "the waiting job is not due yet";

  // Once due it comes before anything queued after it.
  set_clock_offset_ms(61000);
  // At +61 s the retry is about 1 s overdue and the job inserted now is due at once; the older one
  // is still claimed first.
  const JobRecord later = insert();
  EXPECT_EQ(claim(), oldest.id);
  EXPECT_EQ(claim(), later.id);

  EXPECT_EQ(job(other_printer.id).status, JobStatus::queued);
  EXPECT_EQ(claim("printer-2"), other_printer.id);
  // A printer with no jobs gets an empty result, not an error.
  auto unknown = store->claim_next("printer-3");
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(StoreTransitions, RecoverWithNothingPrintingChangesNothing) {
  RawDb raw(db_file());
  insert();
  const JobRecord done = insert();
  raw.exec("UPDATE print_jobs SET status = 'success' WHERE id = '" + done.id + "'");
  const JobRecord failed = insert();
  raw.exec("UPDATE print_jobs SET status = 'failed' WHERE id = '" + failed.id + "'");
  // Full-row dumps ordered by id, taken before and after, show that recovery touched no row when
  // nothing was printing.
  const std::string dump_sql = "SELECT * FROM print_jobs ORDER BY id";
  const auto before = raw.rows(dump_sql);

  // Ten seconds later, so any rewrite of updated_at_ms would show up in the dump.
  set_clock_offset_ms(10000);
  auto recovered = store->recover_stuck_jobs();
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_TRUE(recovered->empty());
  EXPECT_EQ(raw.rows(dump_sql), before);
}

// recover_stuck_jobs puts each printing job back to queued and returns the changed records. It
// stamps updated_at_ms with the recovery time and sets next_attempt_at_ms to that same time, so
// the job is due at once. It keeps attempts and last_error, and a queued row is left alone.
TEST_F(StoreTransitions, RecoverRequeuesPrintingJobsDueAtOnce) {
  RawDb raw(db_file());
  set_clock_offset_ms(-2000);
  const JobRecord first = insert();
  set_clock_offset_ms(-1000);
  const JobRecord second = insert();
  set_clock_offset_ms(0);
  const JobRecord untouched = insert();
  ASSERT_EQ(claim(), first.id);
  ASSERT_EQ(claim(), second.id);
  // The first was sent before: its counted attempt and error stay.
  raw.exec("UPDATE print_jobs SET attempts = 2, last_error = 'timed out' WHERE id = '" + first.id +
           "'");
  const auto untouched_row = raw.rows("SELECT * FROM print_jobs WHERE id = '" + untouched.id + "'");

  // An hour later, so the new stamps stand clearly apart from the claim times.
  set_clock_offset_ms(3600000);
  const std::int64_t before = now_ms();
  auto recovered = store->recover_stuck_jobs();
  const std::int64_t after = now_ms();
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  ASSERT_EQ(recovered->size(), 2u);
  // The returned order is not relied on; sorting by creation time pairs the records with first and
  // second.
  std::sort(recovered->begin(), recovered->end(), [](const JobRecord& a, const JobRecord& b) {
    return a.created_at_ms < b.created_at_ms;
  });

  const JobRecord& a = (*recovered)[0];
  const JobRecord& b = (*recovered)[1];
  EXPECT_EQ(a.id, first.id);
  EXPECT_EQ(b.id, second.id);
  for (const JobRecord& r : *recovered) {
    EXPECT_EQ(r.status, JobStatus::queued);
    EXPECT_GE(r.updated_at_ms, before);
    EXPECT_LE(r.updated_at_ms, after);
    EXPECT_EQ(next_attempt_of(r.id), std::to_string(r.updated_at_ms)) << "due at once";
    // The returned record must match what the store now reads back.
    EXPECT_EQ(r, job(r.id));
  }
  EXPECT_EQ(a.attempts, 2u);
  EXPECT_EQ(a.last_error, "timed out");
  EXPECT_EQ(b.attempts, 0u);
  EXPECT_EQ(b.last_error, std::nullopt);
  EXPECT_EQ(raw.rows("SELECT * FROM print_jobs WHERE id = '" + untouched.id + "'"), untouched_row);

  // Once recovered, first is due now and older than second, so it is claimed first.
  EXPECT_EQ(claim(), first.id);
}

}  // namespace
}  // namespace dovrel::queue::test
