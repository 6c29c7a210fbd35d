#pragma once

// The way of one call from a page through the shell: the permission check, then the
// application's handler, then the shell's own commands, else "Command {} not found".
// Exactly one reply reaches the page in every case.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/command_call.hpp"
#include "shell/permissions.hpp"

namespace dovrel::shell {

// A reply that delivers its first call only. When every copy is gone without a call (a
// handler that dropped it), the page still gets an error naming the command. `deliver`
// runs on whichever thread replied or dropped the last copy.
CommandReply reply_once(std::string command, std::function<void(Result<std::string>)> deliver);

// What the platform does for the shell's own commands.
struct ShellCommandHooks {
  bool opener_enabled = false;
  // Opens a URL in the desktop's default handler (the scope is checked before).
  std::function<Status(const std::string& url)> open_url;
  // The inner size in logical pixels of the window with this label.
  std::function<std::optional<std::pair<int, int>>(std::string_view label)> inner_size;
};

// Runs one of the shell's own commands; false, without replying, for a name it does not
// implement.
bool run_shell_command(const Permissions& permissions, const ShellCommandHooks& hooks,
                       const CommandCall& call, const CommandReply& reply);

// Routes one call and replies to it.
void route_command(const Permissions& permissions, const CommandHandler& app_handler,
                   const ShellCommandHooks& hooks, const CommandCall& call,
                   const CommandReply& reply);

}  // namespace dovrel::shell
