#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_input.hpp"
#include "app/commands.hpp"
#include "pairing/manager.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "queue/manager.hpp"
#include "queue/store.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_call.hpp"
#include "support/memory_secret_store.hpp"
#include "support/pipeline_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_agent.hpp"

namespace dovrel::app::test {

// The settings commands over the agent's real shared objects: a printers.json and a job
// database in a temporary data directory, a queue manager on its own runtime and a pairing
// manager over the in-memory credential store.
class CommandsTest : public ::testing::Test {
 protected:
  // Workers run only once a test syncs them (add_printer does), so jobs of the printers
  // given here stay queued until then.
  void start(const printers::PrinterList& printers = {}) {
    dovrel::test::write_file(registry_file(), printers::write_registry_data(printers));
    credential = std::make_shared<dovrel::test::MemorySecretStore::Control>();
    AgentOptions options = dovrel::test::test_agent_options(dir.path(), credential);
    options.worker.idle_wait = std::chrono::milliseconds(20);
    agent = dovrel::test::build_test_agent(runtime, std::move(options));
    registry = agent.registry;
    statuses = agent.status;
    store = agent.store;
    manager = agent.queue;
    pairing = agent.pairing;
    context = agent.context;
  }

  void TearDown() override {
    context.reset();
    manager.reset();
    agent = Agent{};
    runtime.stop();
  }

  std::filesystem::path registry_file() const { return dir / "printers.json"; }

  // The reply to one call, or nothing when the dispatcher did not take the name. Checks
  // that a command that runs at once has replied by the time the dispatcher returns, and
  // waits for the reply of the others.
  std::optional<Result<std::string>> call(const std::string& name, shell::CommandArgs args) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto reply = promise->get_future();
    const bool handled =
        dispatch_command(context, lanes, name, args, [promise, count](Result<std::string> r) {
          if (count->fetch_add(1) == 0)
            promise->set_value(std::move(r));
        });
    if (!handled) {
      EXPECT_EQ(count->load(), 0) << name << " was answered although not handled";
      return std::nullopt;
    }
    if (runs_at_once(name)) {
      EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << name << " returned before it replied";
    }
    if (reply.wait_for(dovrel::test::kTestDeadline) != std::future_status::ready) {
      ADD_FAILURE() << name << " never replied";
      return fail("no reply");
    }
    Result<std::string> answer = reply.get();
    EXPECT_EQ(count->load(), 1) << name << " replied more than once";
    return answer;
  }

  // The result text of a call that must succeed.
  std::string ok(const std::string& name, shell::CommandArgs args = std::string("{}")) {
    auto answer = call(name, std::move(args));
    if (!answer) {
      ADD_FAILURE() << name << " was not handled";
      return {};
    }
    EXPECT_TRUE(answer->has_value()) << name << ": " << answer->error();
    return answer->value_or("");
  }

  // The error text of a call that must fail.
  std::string error(const std::string& name, shell::CommandArgs args) {
    auto answer = call(name, std::move(args));
    if (!answer) {
      ADD_FAILURE() << name << " was not handled";
      return {};
    }
    EXPECT_FALSE(answer->has_value()) << name << " answered " << answer->value();
    return answer->has_value() ? std::string() : answer->error();
  }

  static bool runs_at_once(std::string_view name) {
    for (const CommandRow& row : command_table()) {
      if (row.name == name)
        return row.runs == RunsOn::AtOnce;
    }
    return false;
  }

  dovrel::test::TempDir dir;
  runtime::Runtime runtime{2, 4};
  CommandLanes lanes{runtime};
  Agent agent;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<printers::StatusManager> statuses;
  std::shared_ptr<queue::JobStore> store;
  std::shared_ptr<queue::QueueManager> manager;
  std::shared_ptr<dovrel::test::MemorySecretStore::Control> credential;
  std::shared_ptr<pairing::PairingManager> pairing;
  std::shared_ptr<ws_server::AgentContext> context;
};

}  // namespace dovrel::app::test
