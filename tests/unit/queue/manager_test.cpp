/*
 * Drives the print-queue manager through the QueueTest fixture, which starts it over a list of TCP
 * printers and exposes the store, registry, runtime and captured log lines. Jobs are enqueued by
 * role. Outcomes are read back from the store, from the logs, and from a local TCP sink that
 * records what each connection carried. Workers exist only after sync_workers is called, so
 * several tests enqueue jobs or change the store first, then start the workers to see what they
 * do.
 */
#include "queue/manager.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "queue_fixture.hpp"
#include "support/tcp_sink.hpp"

namespace dovrel::queue::test {
namespace {

using dovrel::test::eventually;
using dovrel::test::lines_with;
using dovrel::test::tcp_printer;
using dovrel::test::wait_for_count;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr std::string_view kRecovered =
    "recovered a job left 'printing' by an unclean shutdown \u2014 requeued for retry (may reprint "
    "a duplicate if it had actually already reached the printer)";

TEST_F(QueueTest, EnqueueForARoleNoPrinterHasStoresNothing) {
  // No worker is started in this test, so p1's port is never used.
  start({tcp_printer("p1", "receipt", 9)});
  // Roles match byte for byte: no case folding, no trimming.
  for (const std::string role : {"kitchen", "Receipt", "receipt ", ""}) {
    auto queued = enqueue(role, "bytes");
    ASSERT_FALSE(queued.has_value()) << role;
    // The refusal quotes the role exactly as given, the empty one as ''.
    EXPECT_EQ(queued.error(), fmt::format("no printer is registered for role '{}'", role));
  }
  // An empty history shows that a refused enqueue stores no job.
  auto history = dovrel::test::run_sync(runtime, manager->list_history(std::nullopt, 100));
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_THAT(*history, IsEmpty());
}

TEST_F(QueueTest, SameKeyFromTwoThreadsAtOnceGivesOneJobAndWakesTheWorker) {
  dovrel::test::TcpSink sink;
  // Only a wake-up gets the job claimed once the worker idles.
  start({tcp_printer("p1", "receipt", sink.port())}, std::chrono::hours(1));
  manager->sync_workers();
  // Waiting for the worker to start first means it is idle when the job arrives, so only the
  // enqueue's wake-up can make it claim the job.
  ASSERT_TRUE(logs.wait_for("print queue worker started", kTestDeadline));

  // The shared future releases both threads at once, so the two enqueues with key order-17 race
  // each other.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  auto submit = [&] {
    ready.wait();
    return enqueue("receipt", "order 17", std::string("order-17"), std::string("receipt"));
  };
  auto first = std::async(std::launch::async, submit);
  auto second = std::async(std::launch::async, submit);
  go.set_value();
  const Result<Inserted> a = first.get();
  const Result<Inserted> b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->job.id, b->job.id);
  // Both calls return the same job, and exactly one of them reports having made it.
  EXPECT_NE(a->was_new, b->was_new);

  EXPECT_EQ(sink.wait_for_closed(1), std::vector<std::string>{"order 17"});
  ASSERT_TRUE(job_reaches(a->job.id, JobStatus::success, 0));
  auto history = dovrel::test::run_sync(runtime, manager->list_history(std::string("p1"), 100));
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_EQ(history->size(), 1u);

  // A succeeded job with that key is still the one returned, and nothing is sent again.
  auto again = enqueue("receipt", "order 17", std::string("order-17"), std::string("receipt"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->job.id, a->job.id);
  EXPECT_FALSE(again->was_new);
}

TEST_F(QueueTest, CancelReachesAJobWaitingForItsRetryOnly) {
  dovrel::test::RefusingPort refusing;
  start({tcp_printer("p1", "receipt", refusing.port())}, std::chrono::hours(1));
  const std::string id = enqueue_id("receipt", "bytes");
  manager->sync_workers();
  // The job is waited for until it is back in queued after a failed try against the refusing port;
  // with the hour passed to start, the worker does not try it again during the test.
  ASSERT_TRUE(job_reaches(id, JobStatus::queued, 1));

  auto cancelled = dovrel::test::run_sync(runtime, manager->cancel_queued_job(id));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(job(id).status, JobStatus::cancelled);

  // Cancelling a job that is already cancelled, or an unknown id, is not an error: the result is
  // false.
  for (const std::string& other : {id, std::string("no-such-job")}) {
    auto again = dovrel::test::run_sync(runtime, manager->cancel_queued_job(other));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(*again) << other;
  }
  // An unknown id gives a successful lookup with an empty optional inside.
  auto missing = dovrel::test::run_sync(runtime, manager->get_job("no-such-job"));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(QueueTest, JobsLeftPrintingAreRequeuedWithAWarningEachAndSentOnceWorkersStart) {
  dovrel::test::TcpSink sink;
  start({tcp_printer("p1", "receipt", sink.port())});
  // An earlier run claimed two jobs and ended before it recorded their outcome.
  std::vector<std::string> ids;
  for (const char* text : {"left one", "left two"}) {
    auto inserted = store->insert_or_existing("p1", "receipt", std::nullopt,
                                              dovrel::test::bytes_of(text), std::nullopt);
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    ids.push_back(inserted->job.id);
    // The pause keeps the two jobs from being created in the same millisecond.
    std::this_thread::sleep_for(2ms);
  }
  // Claiming both jobs straight through the store leaves them printing with no worker to finish
  // them.
  for (int i = 0; i < 2; ++i) {
    auto claimed = store->claim_next("p1");
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  }

  dovrel::test::run_sync(runtime, manager->recover_stuck_jobs());
  const auto line = [&](const std::string& id) {
    return fmt::format(" WARN dovrel_print_agent_lib::queue::manager: {} job_id={} printer_id=p1",
                       kRecovered, id);
  };
  // The order of the two warnings is not fixed, so they are matched in any order.
  EXPECT_THAT(lines_with(logs, "queue::manager"), UnorderedElementsAre(line(ids[0]), line(ids[1])));
  for (const std::string& id : ids) {
    EXPECT_EQ(job(id).status, JobStatus::queued);
  }

  manager->sync_workers();
  // Once workers run, both requeued jobs are sent, in the order they were created.
  EXPECT_EQ(sink.wait_for_closed(2), (std::vector<std::string>{"left one", "left two"}));
}

TEST_F(QueueTest, FailedRecoveryIsLogged) {
  start({});
  // Dropping the jobs table behind the store's back makes the recovery query fail, and the test
  // expects one ERROR line carrying the database's message.
  RawConnection(dir / "print_queue.sqlite3").exec("DROP TABLE print_jobs");
  dovrel::test::run_sync(runtime, manager->recover_stuck_jobs());
  EXPECT_THAT(lines_with(logs, "queue::manager"),
              ElementsAre("ERROR dovrel_print_agent_lib::queue::manager: failed to check for stuck "
                          "print jobs at startup error=no such table: print_jobs"));
}

TEST_F(QueueTest, SyncWorkersMakesTheWorkersFollowTheRegistry) {
  // The third entry repeats the id p1, so only two workers start, one for each distinct id.
  start({tcp_printer("p1", "receipt", 9), tcp_printer("p2", "kitchen", 9),
         tcp_printer("p1", "duplicate id", 9)});
  manager->sync_workers();
  EXPECT_EQ(manager->worker_printer_ids(), (std::vector<std::string>{"p1", "p2"}));
  ASSERT_TRUE(wait_for_count(logs, "print queue worker started", 2));

  manager->sync_workers();  // nothing to do
  EXPECT_EQ(manager->worker_printer_ids(), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_THAT(lines_with(logs, "queue::manager"), IsEmpty());

  registry->modify([](printers::PrinterList& printers) {
    std::erase_if(printers, [](const printers::PrinterEntry& e) { return e.id == "p1"; });
  });
  // With p1 gone from the registry, the sync stops its worker, logs why once, and leaves p2's
  // worker running.
  manager->sync_workers();
  EXPECT_EQ(manager->worker_printer_ids(), std::vector<std::string>{"p2"});
  EXPECT_THAT(lines_with(logs, "queue::manager"),
              ElementsAre(" INFO dovrel_print_agent_lib::queue::manager: stopping print queue "
                          "worker for removed printer printer_id=p1"));
  ASSERT_TRUE(logs.wait_for("print queue worker stopping printer_id=p1", kTestDeadline));
  EXPECT_EQ(logs.count("print queue worker stopping"), 1u);
  EXPECT_EQ(logs.count("print queue worker started"), 2u);
}

TEST_F(QueueTest, EnqueueBeforeTheWorkerStartsLeavesTheJobForIt) {
  dovrel::test::TcpSink sink;
  start({tcp_printer("p1", "receipt", sink.port())}, std::chrono::hours(1));
  // With no worker yet, the job just waits in queued; the first sync_workers sends it.
  const std::string id = enqueue_id("receipt", "early");
  EXPECT_EQ(job(id).status, JobStatus::queued);
  manager->sync_workers();
  EXPECT_EQ(sink.wait_for_closed(1), std::vector<std::string>{"early"});
}

TEST_F(QueueTest, ReleasingTheManagerEndsItsWorkers) {
  start({tcp_printer("p1", "receipt", 9), tcp_printer("p2", "kitchen", 9)}, std::chrono::hours(1));
  manager->sync_workers();
  ASSERT_TRUE(wait_for_count(logs, "print queue worker started", 2));
  manager.reset();
  // Replacing the agent too drops whatever references the old one held, so the check below counts
  // only the test's own.
  agent = app::Agent{};
  // The workers' frames hold the last other references to the store and the registry.
  EXPECT_TRUE(eventually([&] { return store.use_count() == 1 && registry.use_count() == 1; }));
}

}  // namespace
}  // namespace dovrel::queue::test
