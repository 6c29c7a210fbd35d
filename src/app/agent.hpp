#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/log_target.hpp"
#include "app/status_broadcast.hpp"
#include "core/result.hpp"
#include "pairing/manager.hpp"
#include "pairing/secret_store.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "queue/manager.hpp"
#include "queue/store.hpp"
#include "queue/worker.hpp"
#include "runtime/runtime.hpp"
#include "ws_server/agent_context.hpp"
#include "ws_server/listener.hpp"

namespace dovrel::app {

// The capacity of the channel of job and printer status envelopes.
inline constexpr std::size_t kStatusBroadcastCapacity = 256;

// What a caller may put in place of the agent's own parts. The set-up sequence leaves every
// option at its default; tests and benchmarks replace what needs a desktop or a long wait.
struct AgentOptions {
  // The data directory, which must exist; the user's own (created when missing) by default.
  std::optional<std::filesystem::path> data_dir;
  // Prunes old logs and starts logging into the data directory. Tests that capture the log
  // through logging::testing leave it off.
  bool start_logging = true;
  // The credential store of the paired devices; the Secret Service by default.
  std::unique_ptr<pairing::SecretStore> secret_store;
  // The printers to start with instead of loading printers.json (still saved to it).
  std::optional<printers::PrinterList> printers;
  queue::WorkerOptions worker;
};

// The agent's shared objects, as the set-up sequence builds them, before any task runs: no
// worker is started and no port is bound.
struct Agent {
  std::filesystem::path data_dir;
  std::shared_ptr<pairing::PairingManager> pairing;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<printers::StatusManager> status;
  // Held by the queue manager; here for tests and benchmarks that look into the database.
  std::shared_ptr<queue::JobStore> store;
  std::shared_ptr<queue::QueueManager> queue;
  std::shared_ptr<ws_server::AgentContext> context;
};

// Builds the shared objects in the set-up sequence's order: data directory (the agent's
// files in it made the user's alone), logging, paired devices, printers, status, job store,
// status channel, queue manager, agent context. A job database that cannot be opened or
// prepared is the error, with the text that stops the agent. `runtime` must outlive the
// agent.
Result<Agent> build_agent(runtime::Runtime& runtime, AgentOptions options = {});

// How the background tasks run; the set-up sequence uses the defaults and adds its update
// check.
struct AgentTaskOptions {
  ws_server::ServerOptions server;
  runtime::Clock::duration status_period = kStatusPassPeriod;
  // The start-up update check, run between the start-up task and the status loop; an agent
  // without the desktop shell has none.
  std::optional<asio::awaitable<void>> update_check;
};

// The spawners: each puts one task on the runtime and discards its handle; the task runs
// until it ends by itself or the process ends.

// Requeues the jobs left printing, starts the workers, then serves the WebSocket endpoint.
void spawn_startup_task(runtime::Runtime& runtime, std::shared_ptr<ws_server::AgentContext> context,
                        ws_server::ServerOptions options = {});
// A status pass at once, then one every period.
void spawn_status_broadcast(runtime::Runtime& runtime,
                            std::shared_ptr<ws_server::AgentContext> context,
                            runtime::Clock::duration period = kStatusPassPeriod);

// The background tasks in their order: the start-up task, the update check when there is
// one, and the status loop.
void spawn_agent_tasks(runtime::Runtime& runtime, const Agent& agent,
                       AgentTaskOptions options = {});

}  // namespace dovrel::app
