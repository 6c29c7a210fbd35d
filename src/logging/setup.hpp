#pragma once

#include <filesystem>
#include <string_view>

namespace dovrel::logging {

inline constexpr std::string_view kLoggingTarget = "dovrel_print_agent_lib::logging";

// Starts logging for the rest of the process: the day's file in `dir` through the
// non-blocking writer, the level filter from DOVREL_AGENT_LOG, and the process-wide
// logger; then logs that it did. Stops the program when the file cannot be opened, the
// writer thread cannot start or a logger is already installed.
void init_logging(const std::filesystem::path& dir);

}  // namespace dovrel::logging
