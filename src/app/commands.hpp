#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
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
using MainCommand = Result<nlohmann::ordered_json> (*)(CommandInput& input);
using TaskCommand = asio::awaitable<Result<nlohmann::ordered_json>> (*)(CommandInput& input);

// Where a command runs: to its end inside the dispatcher, on the calling (main) thread, or
// as a task on the runtime that replies when it ends.
enum class RunsOn { MainThread, RuntimeTask };

struct CommandRow {
  std::string_view name;
  RunsOn runs;
  std::variant<MainCommand, TaskCommand> handler;  // MainCommand exactly when MainThread
};

// The settings window's 13 commands.
std::span<const CommandRow> command_table();
// Their names, in the table's order: what the window's permissions grant.
std::span<const std::string_view> command_names();

// Answers one call of the settings window over the agent's shared objects (`context`: null
// while the set-up sequence has not registered them, so that a command that needs one
// fails). For a name of the table (compared byte for byte) it returns true once the command
// has replied (main-thread commands) or its task has been started (the job commands, which
// reply from a runtime thread when they end). For any other name it drops `reply`
// unanswered and returns false. Call it on the main thread, the one that registers the
// context.
bool dispatch_command(std::shared_ptr<const ws_server::AgentContext> context,
                      runtime::Runtime& runtime, const std::string& name,
                      const shell::CommandArgs& args, shell::CommandReply reply);

// What the dispatcher finds at each call: the set-up sequence fills it in after the handler
// is installed, on the main thread, the only thread that reads it.
struct DispatchTargets {
  std::shared_ptr<const ws_server::AgentContext> context;
  runtime::Runtime* runtime = nullptr;  // set before the first call; outlives the handler
};

// `dispatch_command` over the targets as they stand at each call, as the shell's command
// handler.
shell::CommandHandler bind_dispatch_command(std::shared_ptr<const DispatchTargets> targets);

}  // namespace dovrel::app
