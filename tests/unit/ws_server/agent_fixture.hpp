#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairing/manager.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "queue/manager.hpp"
#include "queue/store.hpp"
#include "runtime/runtime.hpp"
#include "support/memory_secret_store.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "support/test_agent.hpp"
#include "ws_server/agent_context.hpp"

namespace dovrel::ws_test {

namespace asio = boost::asio;

using dovrel::test::run_sync;

// The shared objects of a running agent, made as the set-up sequence makes them, on a fresh
// data directory, with the paired devices in memory. No worker runs until the test starts
// them, so queued jobs stay queued.
class Agent {
 public:
  explicit Agent(printers::PrinterList printers = {})
      : runtime(2, 4), secrets(std::make_shared<dovrel::test::MemorySecretStore::Control>()) {
    app::AgentOptions options = dovrel::test::test_agent_options(dir.path(), secrets);
    options.printers = std::move(printers);
    agent = dovrel::test::build_test_agent(runtime, std::move(options));
    job_store = agent.store;
    pairing = agent.pairing;
    registry = agent.registry;
    statuses = agent.status;
    context = agent.context;
  }
  ~Agent() {
    // The runtime goes before the objects its tasks use.
    runtime.stop();
  }

  // Pairs a new device the way a page does; returns its id and token.
  pairing::RedeemedDevice pair_device() {
    const auto code = pairing->generate_pairing_code();
    auto device =
        pairing->redeem_pairing_code(code.pairing_code, std::nullopt, std::nullopt, std::nullopt);
    if (!device)
      throw std::runtime_error(device.error());
    return *device;
  }

  dovrel::test::TempDir dir;
  runtime::Runtime runtime;
  std::shared_ptr<dovrel::test::MemorySecretStore::Control> secrets;
  app::Agent agent;
  std::shared_ptr<queue::JobStore> job_store;
  std::shared_ptr<pairing::PairingManager> pairing;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<printers::StatusManager> statuses;
  std::shared_ptr<ws_server::AgentContext> context;
};

}  // namespace dovrel::ws_test
