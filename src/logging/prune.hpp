#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace dovrel::logging {

// How long a log file is kept after its last write.
inline constexpr std::chrono::seconds kLogRetention{30 * 24 * 60 * 60};

// Whether a name in the data directory is one of the log files: it begins with
// "dovrel-print-agent.log" (a day's file, or one that an earlier version named otherwise).
bool is_log_file_name(std::string_view name);

// Deletes the log files directly in `dir` (names beginning with "dovrel-print-agent.log")
// last written more than 30 days ago. Runs before logging starts, so every error is
// ignored silently.
void prune_old_logs(const std::filesystem::path& dir);

// The same with the cut-off given: entries last written strictly before it are deleted.
void prune_old_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff);

}  // namespace dovrel::logging
