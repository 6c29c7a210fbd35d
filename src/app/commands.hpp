#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/command_input.hpp"
#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_call.hpp"
#include "ws_server/agent_context.hpp"

// The settings window's command table and its dispatcher.
namespace dovrel::app {

namespace asio = boost::asio;

inline constexpr std::string_view kDiscoveryNotImplemented =
    "Automatic printer discovery on Windows isn't implemented yet \u2014 enter the printer's "
    "exact Windows queue name manually.";

// A command's work. It takes its shared values and arguments from the input, in the
// command's order, and runs nothing once the input has failed. The result is the reply's
// JSON value (null for a command without a result); an error is the reply's text.
using SyncCommand = Result<nlohmann::ordered_json> (*)(CommandInput& input);
using TaskCommand = asio::awaitable<Result<nlohmann::ordered_json>> (*)(CommandInput& input);

// Where a command runs. Nothing that can wait (on a printer, a lock, the job store or the
// credential store) runs on the thread that dispatches, the window's event loop: such a
// command runs on a lane or as a task, and replies from there when it ends.
enum class RunsOn {
  // Inside the dispatcher, to its end: it touches nothing shared and cannot wait.
  AtOnce,
  // On the printers' lane: the commands on the registry and the printer statuses.
  PrinterLane,
  // On the pairing lane: the commands on the paired devices and the pairing code.
  PairingLane,
  // As a task on the runtime, beside every other call (the job commands).
  RuntimeTask,
};

struct CommandRow {
  std::string_view name;
  RunsOn runs;
  std::variant<SyncCommand, TaskCommand> handler;  // TaskCommand exactly when RuntimeTask
};

// The settings window's 13 commands.
std::span<const CommandRow> command_table();
// Their names, in the table's order: what the window's permissions grant.
std::span<const std::string_view> command_names();

// The two lanes of the commands that share state, each a strand over the runtime's blocking
// pool: a lane runs its commands one at a time, in the order they were dispatched, and the
// two run beside each other, so that a printer list waiting for a status pass holds up no
// pairing command. Copies share the lanes.
class CommandLanes {
 public:
  explicit CommandLanes(runtime::Runtime& runtime);

  runtime::Runtime& runtime() const { return *runtime_; }
  // Runs `work` on the lane after everything dispatched to it before.
  void post(RunsOn lane, std::function<void()> work) const;

 private:
  struct Strands;
  runtime::Runtime* runtime_;
  std::shared_ptr<const Strands> strands_;
};

// Answers one call of the settings window over the agent's shared objects (`context`: null
// while the set-up sequence has not registered them, so that a command that needs one
// fails). For a name of the table (compared byte for byte) it returns true once the command
// has replied (AtOnce) or has been put on its lane or started as a task, which replies from
// a thread of the runtime when it ends. For any other name it drops `reply` unanswered and
// returns false. Call it on the main thread, the one that registers the context.
bool dispatch_command(std::shared_ptr<const ws_server::AgentContext> context,
                      const CommandLanes& lanes, const std::string& name,
                      const shell::CommandArgs& args, shell::CommandReply reply);

// What the dispatcher finds at each call: the set-up sequence fills it in after the handler
// is installed, on the main thread, the only thread that reads it.
struct DispatchTargets {
  std::shared_ptr<const ws_server::AgentContext> context;
  std::optional<CommandLanes> lanes;  // set before the first call; its runtime outlives the handler
};

// `dispatch_command` over the targets as they stand at each call, as the shell's command
// handler.
shell::CommandHandler bind_dispatch_command(std::shared_ptr<const DispatchTargets> targets);

}  // namespace dovrel::app
