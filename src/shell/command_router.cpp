/*
 * Routes one command call from a page to whoever answers it and makes sure the page gets exactly
 * one reply. route_command checks permissions with check_command, offers the call to the
 * application's handler, then to run_shell_command, and otherwise answers "Command {} not found".
 * run_shell_command handles only the opener's open-URL command and the window inner-size query.
 * reply_once wraps a delivery function in a shared ReplyState, so copies of the reply can travel
 * to any thread while only the first result is delivered. text_argument reads a string argument
 * through CallArguments, so shell commands word bad arguments as the application's own commands
 * do.
 */
#include "shell/command_router.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "shell/call_arguments.hpp"
#include "shell/framework_commands.hpp"

namespace dovrel::shell {

namespace {

class ReplyState {
 public:
  ReplyState(std::string command, std::function<void(Result<std::string>)> deliver)
      : command_(std::move(command)), deliver_(std::move(deliver)) {}
  // Runs when the last copy of the reply lambda goes. The exchange makes this destructor and any
  // earlier reply agree on one delivery, so a handler that dropped the reply still gets the page
  // an error naming the command.
  ~ReplyState() {
    if (!replied_.exchange(true))
      deliver_(fail(fmt::format("Command {} ended without a reply", command_)));
  }
  void reply(Result<std::string> result) {
    // The exchange returns the old flag, so among replies from any threads only the first sees
    // false and delivers; later results are dropped without a trace.
    if (!replied_.exchange(true))
      deliver_(std::move(result));
  }

 private:
  std::string command_;
  std::function<void(Result<std::string>)> deliver_;
  std::atomic<bool> replied_{false};
};

// The text argument `key` of a shell command, read as the application's commands read theirs.
Result<std::string> text_argument(const CommandCall& call, std::string_view key) {
  CallArguments arguments(call.name, call.args);
  std::string value = arguments.text(key);
  if (arguments.failure())
    return fail(*arguments.failure());
  return value;
}

}  // namespace

CommandReply reply_once(std::string command, std::function<void(Result<std::string>)> deliver) {
  auto state = std::make_shared<ReplyState>(std::move(command), std::move(deliver));
  // The lambda holds the only references to the state, so the destructor's fallback fires when the
  // last copy of the returned reply is destroyed.
  return [state](Result<std::string> result) { state->reply(std::move(result)); };
}

bool run_shell_command(const Permissions& permissions, const ShellCommandHooks& hooks,
                       const CommandCall& call, const CommandReply& reply) {
  // Without the opener plugin or its hook this falls through to false, and the caller answers "not
  // found" as for any unknown name. The URL is checked against the opener scope before the hook is
  // called.
  if (call.name == framework_commands::kOpenUrl && hooks.opener_enabled && hooks.open_url) {
    auto url = text_argument(call, "url");
    if (!url) {
      reply(fail(url.error()));
      return true;
    }
    if (auto allowed = check_opener_url(permissions.opener_scope, *url); !allowed) {
      reply(fail(allowed.error()));
      return true;
    }
    auto opened = hooks.open_url(*url);
    // A successful open replies with the JSON text null.
    reply(opened ? Result<std::string>("null") : fail(opened.error()));
    return true;
  }
  if (call.name == framework_commands::kWindowInnerSize && hooks.inner_size) {
    const auto size = hooks.inner_size(call.window_label);
    if (!size) {
      reply(fail(fmt::format("window {} not found", call.window_label)));
      return true;
    }
    // nlohmann::json keeps object keys sorted, so a 400 by 300 window replies
    // {"height":300,"width":400}.
    reply(nlohmann::json{{"width", size->first}, {"height", size->second}}.dump());
    return true;
  }
  return false;
}

void route_command(const Permissions& permissions, const CommandHandler& app_handler,
                   const ShellCommandHooks& hooks, const CommandCall& call,
                   const CommandReply& reply) {
  if (auto allowed = check_command(permissions, call); !allowed) {
    reply(fail(allowed.error()));
    return;
  }
  // The application's handler is asked first, so it can take any name, shell names included; once
  // it returns true it owns the reply.
  if (app_handler && app_handler(call.name, call.args, reply))
    return;
  if (run_shell_command(permissions, hooks, call, reply))
    return;
  reply(fail(fmt::format("Command {} not found", call.name)));
}

}  // namespace dovrel::shell
