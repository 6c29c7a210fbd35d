#pragma once

// The scripts the shell runs in every page of its own before the page's scripts, and the
// name of the script message handler that carries their calls.

#include <string_view>

namespace dovrel::shell {

// The script message handler the command bridge posts to. A message is an object with
// "name" (the command) and either "json" (the arguments as JSON text) or "bytes" (the
// argument bytes in base64: typed arrays do not survive the way to the shell); the reply is the
// result's JSON text, or an error whose message is the error text.
inline constexpr std::string_view kBridgeHandlerName = "dovrel_bridge";

// Defines window.__DOVREL__ whose core.invoke(name, args) returns a promise of the parsed
// result, rejected with the error as a plain string.
std::string_view bridge_script();

// Adds __DOVREL__.opener.openUrl(url): the URL in the desktop's default handler.
std::string_view opener_script();

}  // namespace dovrel::shell
