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

#include "app/agent_context.hpp"
#include "pairing/manager.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "queue/manager.hpp"
#include "queue/store.hpp"
#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::ws_test {

namespace asio = boost::asio;

// Generous: the suites also run under sanitizers on a loaded two-core machine.
inline constexpr std::chrono::seconds kDeadline{60};

// Runs `task` on `runtime` and waits for its value (or exception).
template <class T>
T run_sync(runtime::Runtime& runtime, asio::awaitable<T> task) {
  return test::run_sync(runtime, std::move(task), kDeadline);
}

// The shared objects of a running agent, made as the set-up sequence makes them, on a fresh
// data directory, with the paired devices in memory. No worker runs until the test starts
// them, so queued jobs stay queued.
class Agent {
 public:
  explicit Agent(printers::PrinterList printers = {})
      : runtime(2, 4), secrets(std::make_shared<dovrel::test::MemorySecretStore::Control>()) {
    auto store = queue::open_store(dir.path());
    if (!store)
      throw std::runtime_error(store.error());
    job_store = *store;
    auto sender = queue::StatusBroadcast::create(256);
    pairing = std::make_shared<pairing::PairingManager>(
        std::make_unique<dovrel::test::MemorySecretStore>(secrets), pairing::PairedDeviceList{});
    registry =
        std::make_shared<printers::PrinterRegistry>(dir / "printers.json", std::move(printers));
    statuses = std::make_shared<printers::StatusManager>();
    auto queue = std::make_shared<queue::QueueManager>(runtime, job_store, registry, sender);
    context = std::make_shared<app::AgentContext>(
        app::AgentContext{pairing, registry, statuses, std::move(queue), std::move(sender)});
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
  std::shared_ptr<queue::JobStore> job_store;
  std::shared_ptr<pairing::PairingManager> pairing;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<printers::StatusManager> statuses;
  std::shared_ptr<app::AgentContext> context;
};

}  // namespace dovrel::ws_test
