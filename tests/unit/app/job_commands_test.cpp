// The queue commands: the test receipt through the real queue to a TCP printer, the job
// history and the cancelling of a waiting job.

#include "app/job_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands_fixture.hpp"
#include "core/hex.hpp"
#include "support/tcp_sink.hpp"

namespace dovrel::app::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// The test page byte for byte, written out independently of the code that builds it.
const std::string kTestReceiptHex =
    "1b40"                                               // ESC @
    "1b6101"                                             // ESC a 1
    "1b4501"                                             // ESC E 1
    "444f5652454c205052494e54204147454e54 0a"            // DOVREL PRINT AGENT
    "1b4500"                                             // ESC E 0
    "5072696e7465722074657374207375636365737366756c 0a"  // Printer test successful
    "2d2d2d2d2d2d2d2d 2d2d2d2d2d2d2d2d 2d2d2d2d2d2d2d2d 2d2d2d2d2d2d2d2d 0a"
    "446972656374207072696e74696e672069732072656164792e 0a"  // Direct printing is ready.
    "0a0a0a"
    "1d564200";  // GS V 66 0

// Removes the spaces that group kTestReceiptHex, leaving the continuous lowercase hex that
// hex_lower produces.
std::string without_blanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

// What the job database holds for a job besides its record.
struct StoredJob {
  std::string bytes_hex;
  bool key_is_null = false;
};

// Opens the job database read-only and reads one job's bytes and idempotency key by id. A missing
// row records a failure and returns empty fields.
StoredJob stored_job(const std::filesystem::path& database, const std::string& id) {
  sqlite3* db = nullptr;
  StoredJob job;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT bytes, idempotency_key FROM print_jobs WHERE id = ?1",
                               -1, &statement, nullptr),
            SQLITE_OK);
  // SQLITE_TRANSIENT makes sqlite take its own copy of the id text.
  sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
    job.bytes_hex =
        hex_lower(std::span(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))));
    // A NULL key column means the job was stored without an idempotency key.
    job.key_is_null = sqlite3_column_type(statement, 1) == SQLITE_NULL;
  } else {
    ADD_FAILURE() << "no job " << id;
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return job;
}

// Views the received text as raw bytes so it can be compared with the expected hex.
std::string to_hex(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The length is checked separately, so a page of the wrong size is reported as such and not only
// as a hex mismatch.
TEST(TestReceipt, IsTheFixedHundredAndTwentyBytes) {
  const std::vector<std::uint8_t> bytes = test_receipt_bytes();
  EXPECT_EQ(bytes.size(), 120u);
  EXPECT_EQ(hex_lower(bytes), without_blanks(kTestReceiptHex));
}

struct RoleCase {
  std::string args;
  std::string role;  // the role the job went to, or empty when the call fails
  std::string error;
};

TEST_F(CommandsTest, TheTestReceiptGoesToTheTrimmedRoleOrToReceipt) {
  start({dovrel::test::tcp_printer("p-receipt", "receipt", 9100),
         dovrel::test::tcp_printer("p-kitchen", "kitchen", 9101)});
  // Each case without an error queues one new job; the five successful cases are the five jobs
  // counted at the end.
  const std::vector<RoleCase> cases = {
      {"{}", "receipt", ""},
      {R"({"printerRole":null})", "receipt", ""},
      {R"({"printerRole":""})", "receipt", ""},
      // Blanks of every kind: tab, line feed, NEL, no-break space, em space, ideographic.
      {"{\"printerRole\":\" \\t\\n\u0085\u00a0\u2003\u3000\"}", "receipt", ""},
      {"{\"printerRole\":\"\u00a0kitchen\\r\\n\"}", "kitchen", ""},
      // Trimmed, but compared exactly: no case folding.
      {"{\"printerRole\":\" Receipt\u2003\"}", "", "no printer is registered for role 'Receipt'"},
      {R"({"printerRole":"kitchen two"})", "", "no printer is registered for role 'kitchen two'"},
  };
  std::vector<std::string> ids;
  for (const RoleCase& c : cases) {
    // call() returns nothing only for an unhandled name, which print_test_receipt never is.
    auto answer = call("print_test_receipt", c.args);
    ASSERT_TRUE(answer.has_value());
    if (!c.error.empty()) {
      // The role in the error is the trimmed text with its case kept, as the Receipt case shows.
      EXPECT_EQ(*answer, fail(c.error)) << c.args;
      continue;
    }
    ASSERT_TRUE(answer->has_value()) << c.args << ": " << answer->error();
    // ordered_json keeps the keys in reply order, so the check below fixes the order of the
    // fields, not just which ones are present.
    const auto job = nlohmann::ordered_json::parse(**answer);
    std::vector<std::string> keys;
    for (const auto& [key, value] : job.items())
      keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("id", "printerId", "role", "status", "attempts", "maxAttempts",
                                  "lastError", "jobKind", "createdAtMs", "updatedAtMs"));
    EXPECT_EQ(job["role"], c.role) << c.args;
    // The fixture's printers are named p- plus their role, so the chosen role also fixes the
    // printer.
    EXPECT_EQ(job["printerId"], "p-" + c.role);
    EXPECT_EQ(job["status"], "queued");
    EXPECT_EQ(job["attempts"], 0);
    EXPECT_EQ(job["maxAttempts"], 5);
    EXPECT_EQ(job["lastError"], nullptr);
    EXPECT_EQ(job["jobKind"], "test_receipt");
    // A job not touched since it was inserted has equal created and updated times.
    EXPECT_EQ(job["createdAtMs"], job["updatedAtMs"]);
    ids.push_back(job["id"]);

    // Read from the database directly, since the reply carries neither the bytes nor the key.
    const StoredJob stored = stored_job(dir / "print_queue.sqlite3", ids.back());
    EXPECT_EQ(stored.bytes_hex, without_blanks(kTestReceiptHex));
    EXPECT_TRUE(stored.key_is_null);
  }
  // Without an idempotency key every call is a new job.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // A limit at the top of the u32 range is accepted. The workers were never synced, so all five
  // jobs remain and are listed.
  EXPECT_THAT(nlohmann::json::parse(ok("list_job_history", R"({"limit":4294967295})")), SizeIs(5));
}

TEST_F(CommandsTest, TwoTestReceiptsReachTheTcpPrinterAsTheExactBytes) {
  dovrel::test::TcpSink printer;
  start({dovrel::test::tcp_printer("p-1", "receipt", printer.port())});
  // Syncing starts the workers; without it the jobs would stay queued and nothing would reach the
  // sink.
  manager->sync_workers();

  const auto first = nlohmann::json::parse(ok("print_test_receipt"));
  const auto second =
      nlohmann::json::parse(ok("print_test_receipt", R"({"printerRole":"receipt"})"));
  EXPECT_NE(first["id"], second["id"]);

  // Waits for two closed connections, one per job, each holding the bytes that printer received.
  const std::vector<std::string> received = printer.wait_for_closed(2);
  ASSERT_THAT(received, SizeIs(2));
  for (const std::string& bytes : received)
    EXPECT_EQ(to_hex(bytes), without_blanks(kTestReceiptHex));

  // Both end as successes; a finished job is no longer cancelled.
  ASSERT_TRUE(dovrel::test::eventually([&] {
    const auto jobs = nlohmann::json::parse(ok("list_job_history"));
    return jobs.size() == 2 && jobs[0]["status"] == "success" && jobs[1]["status"] == "success";
  }));
  // A finished job is no longer queued, so cancel answers false instead of failing.
  EXPECT_EQ(ok("cancel_print_job", nlohmann::json{{"jobId", first["id"]}}.dump()), "false");
}

TEST_F(CommandsTest, HistoryListsTheNewestJobsFirstUpToTheLimit) {
  start({dovrel::test::tcp_printer("p-1", "receipt", 9100),
         dovrel::test::tcp_printer("p-2", "kitchen", 9101)});
  // 101 jobs alternating between printers: 51 on p-1 for even i and 50 on p-2.
  for (int i = 0; i < 101; ++i) {
    const std::string printer = i % 2 == 0 ? "p-1" : "p-2";
    // Inserted straight into the store; no worker runs, so none is sent.
    ASSERT_TRUE(store->insert_or_existing(printer, "r", std::nullopt, {0x41}, std::nullopt));
  }
  const auto created_times = [](const nlohmann::json& jobs) {
    std::vector<std::int64_t> times;
    for (const auto& job : jobs)
      times.push_back(job["createdAtMs"]);
    return times;
  };
  // Each of these falls back to the default limit, which returns 100 of the 101 jobs.
  for (const std::string args : {R"({})", R"({"limit":null})", R"({"printerId":null})"}) {
    const auto jobs = nlohmann::json::parse(ok("list_job_history", args));
    EXPECT_THAT(jobs, SizeIs(100)) << args;
    const auto times = created_times(jobs);
    // Checked through reverse iterators, so the times must fall from first to last: newest first.
    EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend())) << args;
  }
  EXPECT_THAT(nlohmann::json::parse(ok("list_job_history", R"({"limit":4294967295})")),
              SizeIs(101));
  EXPECT_EQ(ok("list_job_history", R"({"limit":0})"), "[]");
  // An empty printerId filters for a printer that does not exist; it does not mean every printer.
  EXPECT_EQ(ok("list_job_history", R"({"printerId":""})"), "[]");
  // The printer filter is case-sensitive.
  EXPECT_EQ(ok("list_job_history", R"({"printerId":"P-1"})"), "[]");

  const auto kitchen =
      nlohmann::json::parse(ok("list_job_history", R"({"printerId":"p-2","limit":3})"));
  ASSERT_THAT(kitchen, SizeIs(3));
  std::vector<std::string> printer_ids;
  for (const auto& job : kitchen)
    printer_ids.push_back(job["printerId"]);
  EXPECT_THAT(printer_ids, Each(std::string("p-2")));
  // p-1's 51 jobs all fit within the default limit of 100.
  EXPECT_THAT(nlohmann::json::parse(ok("list_job_history", R"({"printerId":"p-1"})")), SizeIs(51));
}

TEST_F(CommandsTest, CancelTakesOnlyAJobThatIsStillQueued) {
  start({dovrel::test::tcp_printer("p-1", "receipt", 9100)});
  const auto job = nlohmann::json::parse(ok("print_test_receipt"));
  const std::string args = nlohmann::json{{"jobId", job["id"]}}.dump();

  // The first cancel takes the queued job; the second finds it no longer queued and answers false.
  EXPECT_EQ(ok("cancel_print_job", args), "true");
  EXPECT_EQ(ok("cancel_print_job", args), "false");
  // An unknown id answers false rather than an error.
  EXPECT_EQ(ok("cancel_print_job", R"({"jobId":"no-such-job"})"), "false");
  const auto jobs = nlohmann::json::parse(ok("list_job_history"));
  ASSERT_THAT(jobs, SizeIs(1));
  // The cancelled job stays in the history with status cancelled.
  EXPECT_EQ(jobs[0]["status"], "cancelled");
}

TEST_F(CommandsTest, JobCommandsRunConcurrentlyAndEachRepliesOnce) {
  start({dovrel::test::tcp_printer("p-1", "receipt", 9100)});
  // Started back to back without waiting; the replies come from the runtime's threads.
  std::vector<std::future<Result<std::string>>> replies;
  for (int i = 0; i < 20; ++i) {
    // Each call has its own promise, which only its reply callback sets.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    replies.push_back(promise->get_future());
    // Ten of each: the ten test receipts are the jobs counted at the end.
    const std::string name = i % 2 == 0 ? "print_test_receipt" : "list_job_history";
    ASSERT_TRUE(
        dispatch_command(context, lanes, name, shell::CommandArgs(std::string("{}")),
                         [promise](Result<std::string> r) { promise->set_value(std::move(r)); }));
  }
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(dovrel::test::kTestDeadline), std::future_status::ready);
    const Result<std::string> answer = reply.get();
    EXPECT_TRUE(answer.has_value()) << answer.error();
  }
  // No worker was synced, so all ten receipts are still listed, none lost or added twice.
  EXPECT_THAT(nlohmann::json::parse(ok("list_job_history")), SizeIs(10));
}

}  // namespace
}  // namespace dovrel::app::test
