#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace dovrel::logging {

inline constexpr std::string_view kLoggingTarget = "dovrel_print_agent_lib::logging";

// Starts logging for the rest of the process: the day's file in `dir` through the
// non-blocking writer, the level filter from DOVREL_AGENT_LOG, and the process-wide
// logger; then logs that it did. Stops the program when the file cannot be opened, the
// writer thread cannot start or a logger is already installed.
void init_logging(const std::filesystem::path& dir);

// The UTC day logging began on and the bytes its file held then, which earlier starts of the
// agent wrote that day; nothing before logging has begun.
struct StartingDayFile {
  std::chrono::sys_days day;
  std::uint64_t bytes = 0;
};
std::optional<StartingDayFile> starting_day_file();

}  // namespace dovrel::logging
