#pragma once

// One call of a named command from a page of the settings window, and its one reply. The
// shell's command bridge builds the call; the agent's dispatcher answers it.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace dovrel::shell {

// A command's arguments as the page sent them: the text of one JSON object, or raw bytes.
using CommandArgs = std::variant<std::string, std::vector<std::uint8_t>>;

struct CommandCall {
  std::string window_label;     // the label of the window whose page made the call
  bool from_app_pages = false;  // the calling page is one of the application's own pages
  std::string name;
  CommandArgs args;
};

// Sends the one reply of a call: the result as compact JSON text, or the error text, which
// the page receives as a plain string. Callable from any thread, exactly once.
using CommandReply = std::function<void(Result<std::string>)>;

// Takes a call that has passed the permission check. Returns false, without replying, for
// a name it does not know; the bridge then answers "Command {} not found".
using CommandHandler =
    std::function<bool(const std::string& name, const CommandArgs& args, CommandReply reply)>;

}  // namespace dovrel::shell
