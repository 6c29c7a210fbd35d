#pragma once

#include <chrono>
#include <string_view>

namespace dovrel::app {

// The target of the library root's own log events: start-up, tray, window, updater triggers.
inline constexpr std::string_view kLibLogTarget = "dovrel_print_agent_lib";

// How long an end of the program waits for the log writer: the file is where a person looks
// for the reason.
inline constexpr std::chrono::seconds kEndLogFlush{2};

}  // namespace dovrel::app
