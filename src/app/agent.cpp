/*
 * Builds the agent's shared objects in a fixed order and puts its background tasks on the runtime.
 * build_agent settles the data directory and tightens its files, can start logging, then wires the
 * pairing manager, printer registry, status manager, job store and queue manager into one
 * AgentContext. Only a job store that fails to open ends the build with an error. The spawners
 * then hand that context to the start-up task, the optional update check and the status loop, in
 * that order.
 */
#include "app/agent.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/startup_task.hpp"
#include "app/status_broadcast.hpp"
#include "config/data_dir.hpp"
#include "core/fatal.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/prune.hpp"
#include "logging/setup.hpp"
#include "pairing/secret_service_store.hpp"
#include "protocol/status_broadcast.hpp"
#include "updater/unstartable.hpp"

namespace dovrel::app {

namespace {

// Every stop from here on writes why into the log, after the lines still queued.
void log_stop_reason(std::string_view reason) {
  // The error is logged before the flush, so the reason is among the lines the flush writes out.
  logging::error(kLibLogTarget, reason);
  logging::flush_installed_logger(kEndLogFlush);
}

// The files the agent makes in the data directory, each named by the part that makes it.
bool is_agent_file(std::string_view name) {
  // Passed to tighten_private_files below as the filter; a name counts when any one of these four
  // tests accepts it.
  return logging::is_log_file_name(name) || printers::is_registry_file_name(name) ||
         queue::is_store_file_name(name) || name == updater::kUnstartableUpdateFile;
}

// Joins the paths for one log field, e.g. {a, b} gives "a, b"; an empty list gives an empty
// string.
std::string joined(const std::vector<std::filesystem::path>& paths) {
  std::string text;
  for (const std::filesystem::path& path : paths)
    text += (text.empty() ? "" : ", ") + path.string();
  return text;
}

}  // namespace

Result<Agent> build_agent(runtime::Runtime& runtime, AgentOptions options) {
  Agent agent;
  // A caller's directory wins over the user's default one.
  agent.data_dir = options.data_dir ? *options.data_dir : config::app_data_dir();
  // Before any of them is opened: what an earlier run (or another umask) left readable to
  // other users becomes the user's alone.
  const auto tightened = config::tighten_private_files(agent.data_dir, is_agent_file);
  // With start_logging off, no pruning, no log file and no stop notice are set up here.
  if (options.start_logging) {
    logging::prune_old_logs(agent.data_dir);
    logging::init_logging(agent.data_dir);
    set_stop_notice(log_stop_reason);
    logging::info(kLibLogTarget, "app data directory ready",
                  {logging::display("path", agent.data_dir.string())});
  }
  // The tightening had to run before logging opened any file, so its result can only be reported
  // now.
  if (!tightened.empty()) {
    logging::info(kLibLogTarget, "tightened access to private files",
                  {logging::display("paths", joined(tightened))});
  }

  // A caller's secret store is used when given; otherwise the Secret Service store.
  std::unique_ptr<pairing::SecretStore> secrets = std::move(options.secret_store);
  if (!secrets)
    secrets = std::make_unique<pairing::SecretServiceStore>();
  agent.pairing = pairing::make_pairing_manager(std::move(secrets));

  // Given printers still get the registry path of this data directory, so their saves land in
  // printers.json there.
  agent.registry = options.printers
                       ? std::make_shared<printers::PrinterRegistry>(
                             printers::registry_path(agent.data_dir), std::move(*options.printers))
                       : printers::load_registry(agent.data_dir);
  agent.status = std::make_shared<printers::StatusManager>();

  auto store = queue::open_store(agent.data_dir);
  // The pieces built so far are dropped with the local agent; the caller gets only the error text.
  if (!store) {
    return fail(fmt::format(
        "print queue database must open \u2014 a print agent that can't persist its queue "
        "can't do its job: \"{}\"",
        store.error()));
  }
  agent.store = std::move(*store);

  auto sender = protocol::StatusBroadcast::create(kStatusBroadcastCapacity);
  agent.queue = std::make_shared<queue::QueueManager>(runtime, agent.store, agent.registry,
                                                      protocol::job_status_broadcaster(sender),
                                                      options.worker);
  // The sender is moved into the context only after the queue manager has taken its broadcaster
  // from it, so both use the same channel.
  agent.context = std::make_shared<ws_server::AgentContext>(ws_server::AgentContext{
      agent.pairing, agent.registry, agent.status, agent.queue, std::move(sender)});
  return agent;
}

void spawn_startup_task(runtime::Runtime& runtime, std::shared_ptr<ws_server::AgentContext> context,
                        ws_server::ServerOptions options) {
  runtime.spawn(startup_task(std::move(context), std::move(options)));
}

void spawn_status_broadcast(runtime::Runtime& runtime,
                            std::shared_ptr<ws_server::AgentContext> context,
                            runtime::Clock::duration period) {
  runtime.spawn(run_status_broadcast(runtime, std::move(context), period));
}

void spawn_agent_tasks(runtime::Runtime& runtime, const Agent& agent, AgentTaskOptions options) {
  // The start-up task is spawned first, the update check, when present, next, and the status loop
  // last.
  spawn_startup_task(runtime, agent.context, std::move(options.server));
  if (options.update_check)
    runtime.spawn(std::move(*options.update_check));
  spawn_status_broadcast(runtime, agent.context, options.status_period);
}

}  // namespace dovrel::app
