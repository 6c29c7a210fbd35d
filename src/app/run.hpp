#pragma once

#include <memory>

#include "app/agent.hpp"
#include "app/commands.hpp"
#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/framework.hpp"
#include "updater/component.hpp"
#include "updater/run.hpp"

namespace dovrel::app {

// The agent's entry: builds the application on the desktop shell with its plug-ins, its
// setup hook and the settings window's command handler, then runs the event loop. A second
// start hands over to the running agent and exits 0 while the application is built. Never
// returns.
[[noreturn]] void run();

// What the setup hook fills in and the command handler and the tray read, on the main
// thread. The runtime is the shell's asynchronous runtime; it lives until the process ends.
struct AgentState {
  std::unique_ptr<runtime::Runtime> runtime;
  std::shared_ptr<SharedValues> shared_values = std::make_shared<SharedValues>();
  std::shared_ptr<updater::UpdateInFlight> update_in_flight;
};

// What tests put in place of the agent's own parts; the agent leaves everything unset.
struct SetupOptions {
  AgentOptions agent;
  AgentTaskOptions tasks;
  // The update component; the HTTPS one over the running executable when not given.
  std::shared_ptr<updater::UpdateComponent> update_component;
};

// The setup hook: data directory and logging, the shared objects, the shared values, the
// tray, the main window's close-to-tray, then the three background tasks. A job database
// that cannot be opened stops the program; a tray that cannot be built is the error.
Status setup_app(shell::App& app, AgentState& state, SetupOptions options = {});

// The settings window's command handler over the shared values that setup registers.
shell::CommandHandler command_handler(const AgentState& state);

}  // namespace dovrel::app
