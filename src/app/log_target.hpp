#pragma once

#include <string_view>

namespace dovrel::app {

// The target of the library root's own log events: start-up, tray, window, updater triggers.
inline constexpr std::string_view kLibLogTarget = "dovrel_print_agent_lib";

}  // namespace dovrel::app
