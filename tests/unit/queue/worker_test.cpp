/*
 * Runs the print queue worker end to end. The fixture starts a manager and a printer registry with
 * TCP printers pointing at local test sockets. Jobs are enqueued, and sync_workers starts or stops
 * the per-printer workers. Each test then checks what the sockets received, the job rows, the
 * status messages pushed to the page and the exact log lines. A shifted clock lets retry delays of
 * minutes pass at once, and retry_delay_secs is checked on its own as a pure function.
 */
#include "queue/worker.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "json/write.hpp"
#include "protocol/job_message.hpp"
#include "queue_fixture.hpp"
#include "support/tcp_sink.hpp"

namespace dovrel::queue::test {
namespace {

using dovrel::test::eventually;
using dovrel::test::lines_with;
using dovrel::test::tcp_printer;
using dovrel::test::wait_for_count;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Name that follows the level in every worker log line; lines_with filters the captured log on it.
constexpr std::string_view kWorker = "dovrel_print_agent_lib::queue::worker";

// Rebuilds one log line as the logger prints it: the level right-aligned in five columns (so INFO
// gets a leading space), then the worker name and the message.
std::string worker_line(std::string_view level, std::string_view rest) {
  return fmt::format("{:>5} {}: {}", level, kWorker, rest);
}

// The delay is 5 * 3^(attempt-1) seconds, capped at 300. Attempt 4 gives 5 * 27 = 135, and attempt
// 5 would give 405, which is cut to 300. Attempt 0 is treated like attempt 1, and the largest
// uint32 must not overflow past the cap.
TEST(RetryDelay, GrowsThreefoldFromFiveSecondsUpToFiveMinutes) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases{
      {0, 5},   {1, 5},   {2, 15},  {3, 45},   {4, 135},
      {5, 300}, {6, 300}, {9, 300}, {10, 300}, {std::numeric_limits<std::uint32_t>::max(), 300}};
  for (const auto& [attempt, delay] : cases) {
    EXPECT_EQ(retry_delay_secs(attempt), delay) << "attempt " << attempt;
  }
}

TEST_F(QueueTest, DeliversDueJobsOldestFirstBackToBackEachFollowedByItsStatus) {
  dovrel::test::TcpSink sink;
  // An idle wait far longer than the test: the jobs must follow each other without one.
  start({tcp_printer("p1", "receipt", sink.port())}, std::chrono::hours(1));
  std::vector<std::string> ids;
  for (const char* text : {"first", "second", "third"}) {
    ids.push_back(enqueue_id("receipt", text));
    std::this_thread::sleep_for(2ms);  // distinct creation times
  }
  // Workers start only here, after all three jobs are queued, so the first claim sees every one of
  // them.
  manager->sync_workers();

  // wait_for_closed returns each connection's data once it closes, so this is the order of
  // delivery.
  EXPECT_EQ(sink.wait_for_closed(3), (std::vector<std::string>{"first", "second", "third"}));
  for (const std::string& id : ids) {
    const nlohmann::json payload = next_job_status();
    EXPECT_EQ(payload["id"], id);
    EXPECT_EQ(payload["status"], "success");
  }
  // The page payload holds the job's public fields in this exact key order, with jobKind and
  // lastError as null when absent and attempts 0 after a first-time success.
  EXPECT_EQ(json::write_compact(protocol::job_message_payload(job(ids[0]))),
            fmt::format(R"({{"attempts":0,"id":"{}","jobKind":null,"lastError":null,)"
                        R"("maxAttempts":5,"printerId":"p1","role":"receipt","status":"success"}})",
                        ids[0]));

  std::vector<std::string> expected{
      worker_line("INFO", "print queue worker started printer_id=p1")};
  for (const std::string& id : ids) {
    expected.push_back(worker_line(
        "INFO", fmt::format("sending print job printer_id=p1 job_id={} attempt=1", id)));
    expected.push_back(worker_line(
        "INFO", fmt::format("print job delivered successfully printer_id=p1 job_id={}", id)));
  }
  EXPECT_EQ(lines_with(logs, kWorker), expected);
}

// Against a port that refuses connections, failures 1 to 4 requeue the job after 5, 15, 45 and 135
// s, and the fifth fails it. The fifth warning still names a 300 s retry, although none follows.
TEST_F(QueueTest, RefusedJobIsRetriedAfterGrowingDelaysAndFailsAfterItsFifthAttempt) {
  dovrel::test::RefusingPort refusing;
  dovrel::test::ClockShift clock;
  start({tcp_printer("p1", "receipt", refusing.port())});
  const std::string id = enqueue_id("receipt", "receipt bytes");
  manager->sync_workers();

  const std::vector<std::uint64_t> delays{5, 15, 45, 135, 300};
  for (std::uint32_t attempt = 1; attempt <= 4; ++attempt) {
    // job_reaches waits until the row shows this status and attempt count.
    ASSERT_TRUE(job_reaches(id, JobStatus::queued, attempt)) << "attempt " << attempt;
    // Not retried before it falls due (the worker claims every 20 ms meanwhile).
    EXPECT_EQ(logs.count("print job attempt failed"), attempt);
    // Advancing one second past each delay makes the retry due.
    clock.advance(std::chrono::seconds(delays[attempt - 1]) + 1s);
  }
  ASSERT_TRUE(job_reaches(id, JobStatus::failed, 5));
  ASSERT_TRUE(wait_for_count(logs, "print job permanently failed", 1));

  const JobRecord failed = job(id);
  ASSERT_TRUE(failed.last_error.has_value());
  const std::string error = *failed.last_error;
  EXPECT_THAT(
      error, StartsWith(fmt::format("could not connect to 127.0.0.1:{} \u2014 ", refusing.port())));
  std::vector<std::string> warnings;
  std::vector<std::string> sends;
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    warnings.push_back(worker_line(
        "WARN", fmt::format("print job attempt failed printer_id=p1 job_id={} attempt={} "
                            "error={} retry_in_secs={}",
                            id, attempt, error, delays[attempt - 1])));
    sends.push_back(worker_line(
        "INFO", fmt::format("sending print job printer_id=p1 job_id={} attempt={}", id, attempt)));
  }
  EXPECT_EQ(lines_with(logs, "print job attempt failed"), warnings);
  EXPECT_EQ(lines_with(logs, "sending print job"), sends);
  EXPECT_THAT(lines_with(logs, "permanently failed"),
              ElementsAre(worker_line("ERROR", fmt::format("print job permanently failed after "
                                                           "exhausting retries printer_id=p1 "
                                                           "job_id={} attempts=5",
                                                           id))));

  // Each of the four requeues and the final failure pushes one status message, all with the same
  // error.
  for (std::uint32_t attempt = 1; attempt <= 4; ++attempt) {
    const nlohmann::json payload = next_job_status();
    EXPECT_EQ(payload["status"], "queued");
    EXPECT_EQ(payload["attempts"], attempt);
    EXPECT_EQ(payload["lastError"], error);
  }
  const nlohmann::json last = next_job_status();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["attempts"], 5);
  EXPECT_EQ(last["lastError"], error);
}

TEST_F(QueueTest, JobWaitingForItsRetryHoldsNoNewerJobBackAndGoesFirstOnceDue) {
  dovrel::test::RefusingPort refusing;
  dovrel::test::TcpSink sink;
  dovrel::test::ClockShift clock;
  // Only wake-ups make this worker claim.
  start({tcp_printer("p1", "receipt", refusing.port())}, std::chrono::hours(1));
  const std::string older = enqueue_id("receipt", "older");
  manager->sync_workers();
  ASSERT_TRUE(job_reaches(older, JobStatus::queued, 1));

  // Pointing p1 at a working sink while the older job waits for its retry lets the newer job
  // through first.
  set_target("p1", printers::TcpTarget{"127.0.0.1", sink.port()});
  const std::string newer = enqueue_id("receipt", "newer");
  EXPECT_EQ(sink.wait_for_closed(1), std::vector<std::string>{"newer"});
  ASSERT_TRUE(job_reaches(newer, JobStatus::success, 0));
  EXPECT_EQ(job(older).status, JobStatus::queued);

  // Six seconds passes the older job's first 5 s delay. On the next wake-up it is due and, being
  // older, goes before the newest.
  clock.advance(6s);
  enqueue_id("receipt", "newest");
  EXPECT_EQ(sink.wait_for_closed(3), (std::vector<std::string>{"newer", "older", "newest"}));
}

TEST_F(QueueTest, PrinterRemovedDuringASendFinishesItThenFailsItsDueJobsAndStops) {
  dovrel::test::GatedSink gated;
  start({tcp_printer("p1", "receipt", gated.port())});
  // Far more than the socket buffers hold, so the send waits for the gate.
  const std::string large(8 << 20, 'x');
  const std::string in_flight = enqueue_id("receipt", large);
  std::this_thread::sleep_for(2ms);
  const std::string left_behind = enqueue_id("receipt", "left behind");
  manager->sync_workers();
  ASSERT_TRUE(logs.wait_for(fmt::format("sending print job printer_id=p1 job_id={}", in_flight),
                            kTestDeadline));

  // Removing every printer and syncing drops the worker from the manager's list at once, while its
  // send is still held at the gate.
  registry->modify([](printers::PrinterList& printers) { printers.clear(); });
  manager->sync_workers();
  EXPECT_THAT(lines_with(logs, "queue::manager"),
              ElementsAre(" INFO dovrel_print_agent_lib::queue::manager: stopping print queue "
                          "worker for removed printer printer_id=p1"));
  EXPECT_TRUE(manager->worker_printer_ids().empty());
  // Opening the gate lets the in-flight send finish. The worker then fails its remaining due job
  // instead of sending it, and stops.
  gated.open();

  const auto received = gated.wait_for_closed(1);
  ASSERT_EQ(received.size(), 1u);
  // The strings are compared with == so that 8 MiB of text stays out of any failure message.
  EXPECT_TRUE(received[0] == large) << "received " << received[0].size() << " bytes";
  ASSERT_TRUE(logs.wait_for("print queue worker stopping", kTestDeadline));
  EXPECT_EQ(job(in_flight).status, JobStatus::success);
  const JobRecord failed = job(left_behind);
  EXPECT_EQ(failed.status, JobStatus::failed);
  EXPECT_EQ(failed.last_error, "printer is no longer registered");

  const nlohmann::json first = next_job_status();
  EXPECT_EQ(first["id"], in_flight);
  EXPECT_EQ(first["status"], "success");
  const nlohmann::json second = next_job_status();
  EXPECT_EQ(second["id"], left_behind);
  EXPECT_EQ(second["status"], "failed");
  EXPECT_EQ(second["lastError"], "printer is no longer registered");

  const auto lines = lines_with(logs, kWorker);
  ASSERT_GE(lines.size(), 2u);
  // The failing warning comes just before the stop line, so the left-behind job was handled after
  // the send had finished.
  EXPECT_EQ(lines[lines.size() - 2],
            worker_line("WARN", fmt::format("printer no longer registered, failing job "
                                            "printer_id=p1 job_id={}",
                                            left_behind)));
  EXPECT_EQ(lines.back(), worker_line("INFO", "print queue worker stopping printer_id=p1"));
}

TEST_F(QueueTest, ChangedTargetServesTheNextJobWithoutARestart) {
  dovrel::test::TcpSink first;
  dovrel::test::TcpSink second;
  start({tcp_printer("p1", "receipt", first.port())});
  manager->sync_workers();
  enqueue_id("receipt", "to the first");
  EXPECT_EQ(first.wait_for_closed(1), std::vector<std::string>{"to the first"});

  // The target is read for each job, so the second job reaches the new sink without the worker
  // starting again.
  set_target("p1", printers::TcpTarget{"127.0.0.1", second.port()});
  enqueue_id("receipt", "to the second");
  EXPECT_EQ(second.wait_for_closed(1), std::vector<std::string>{"to the second"});
  EXPECT_EQ(first.closed().size(), 1u);
  EXPECT_EQ(logs.count("print queue worker started"), 1u);
}

TEST_F(QueueTest, WorkerCarriesOnWhenNoPageListens) {
  dovrel::test::TcpSink sink;
  start({tcp_printer("p1", "receipt", sink.port())});
  // With the page gone, status pushes have no listener, and delivery must carry on anyway.
  page.reset();
  manager->sync_workers();
  enqueue_id("receipt", "one");
  enqueue_id("receipt", "two");
  EXPECT_EQ(sink.wait_for_closed(2), (std::vector<std::string>{"one", "two"}));
}

TEST_F(QueueTest, ClaimErrorsAreLoggedAndTheWorkerKeepsTrying) {
  start({tcp_printer("p1", "receipt", 9)});
  // Dropping the table through a separate connection makes every claim fail with SQLite's error,
  // so no send is ever tried.
  RawConnection(dir / "print_queue.sqlite3").exec("DROP TABLE print_jobs");
  manager->sync_workers();
  // The second line shows the worker still claiming after the first failure.
  ASSERT_TRUE(wait_for_count(logs, "failed to query the print queue", 2));
  EXPECT_EQ(lines_with(logs, "failed to query the print queue")[0],
            worker_line("ERROR",
                        "failed to query the print queue printer_id=p1 error=no such table: "
                        "print_jobs"));
}

}  // namespace
}  // namespace dovrel::queue::test
