#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "printers/registry.hpp"
#include "queue/manager.hpp"
#include "queue/store.hpp"
#include "runtime/runtime.hpp"
#include "support/pipeline_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_agent.hpp"

namespace dovrel::queue::test {

using dovrel::test::kTestDeadline;

// A second, plain connection to the job database, for breaking it on purpose.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot open " << file;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawConnection() { sqlite3_close_v2(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    sqlite3_free(message);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A queue manager over a real job database and a registry file in a temporary data
// directory, wired as the agent wires it, on its own runtime, with a page listening on the
// broadcast channel.
class QueueTest : public ::testing::Test {
 protected:
  void start(printers::PrinterList printers,
             runtime::Clock::duration idle_wait = std::chrono::milliseconds(20)) {
    app::AgentOptions options = dovrel::test::test_agent_options(dir.path());
    options.printers = std::move(printers);
    options.worker.idle_wait = idle_wait;
    agent = dovrel::test::build_test_agent(runtime, std::move(options));
    store = agent.store;
    registry = agent.registry;
    manager = agent.queue;
    page.emplace(agent.context->broadcast.subscribe());
  }

  void TearDown() override {
    manager.reset();
    agent = app::Agent{};
    runtime.stop();
  }

  Result<Inserted> enqueue(std::string role, std::string_view bytes,
                           std::optional<std::string> key = std::nullopt,
                           std::optional<std::string> kind = std::nullopt) {
    return dovrel::test::run_sync(
        runtime, manager->enqueue(std::move(role), dovrel::test::bytes_of(bytes), std::move(key),
                                  std::move(kind)));
  }

  std::string enqueue_id(std::string role, std::string_view bytes) {
    auto queued = enqueue(std::move(role), bytes);
    EXPECT_TRUE(queued.has_value()) << queued.error();
    return queued ? queued->job.id : std::string();
  }

  JobRecord job(const std::string& id) {
    auto found = dovrel::test::run_sync(runtime, manager->get_job(id));
    EXPECT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(found.has_value() && found->has_value()) << "no job " << id;
    return found && *found ? **found : JobRecord{};
  }

  // Waits until the job is in `status` with `attempts` counted.
  bool job_reaches(const std::string& id, JobStatus status, std::uint32_t attempts) {
    return dovrel::test::eventually([&] {
      const JobRecord record = job(id);
      return record.status == status && record.attempts == attempts;
    });
  }

  void set_target(const std::string& printer_id, printers::PrinterTarget target) {
    registry->modify([&](printers::PrinterList& printers) {
      for (auto& entry : printers) {
        if (entry.id == printer_id)
          entry.target = target;
      }
    });
  }

  // The job_status envelopes' payloads, in the order they come.
  nlohmann::json next_job_status() {
    auto envelope = dovrel::test::next_envelope(*page);
    EXPECT_TRUE(envelope.has_value()) << "no envelope came";
    if (!envelope)
      return nullptr;
    EXPECT_EQ(envelope->type, "job_status");
    return envelope->payload;
  }

  logging::testing::CapturedLogs logs;
  dovrel::test::TempDir dir;
  runtime::Runtime runtime{2, 8};
  app::Agent agent;
  // A page listening on the channel from the start; a test may let go of it.
  std::optional<protocol::StatusBroadcast::Receiver> page;
  std::shared_ptr<JobStore> store;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<QueueManager> manager;
};

}  // namespace dovrel::queue::test
