/*
 * Deletes stale log files from a directory. Each entry whose name is valid UTF-8 with the log
 * prefix, and whose own modification time falls before a cut-off, is unlinked. The cut-off
 * defaults to now minus the retention. A failure to list, stat or unlink an entry is passed over
 * without report.
 */
#include "logging/prune.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "core/text.hpp"
#include "logging/writer.hpp"

namespace dovrel::logging {

bool is_log_file_name(std::string_view name) {
  // A name that is not valid UTF-8 never counts as a log file, whatever it begins with.
  return is_valid_utf8(name) && name.starts_with(kLogFilePrefix);
}

void prune_old_logs(const std::filesystem::path& dir) {
  prune_old_logs(dir, std::chrono::system_clock::now() - kLogRetention);
}

void prune_old_logs(const std::filesystem::path& dir,
                    std::chrono::system_clock::time_point cutoff) {
  using namespace std::chrono;
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error)
    return;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error)
      return;
    const std::filesystem::path& path = entries->path();
    const std::string name = path.filename().native();
    if (!is_log_file_name(name))
      continue;

    // The entry itself, not what a link points at.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
      continue;
    // The seconds and nanoseconds of st_mtim are joined and cut to the clock's tick. Only a time
    // strictly earlier than the cut-off deletes, so a file written exactly at it stays.
    const system_clock::time_point last_write{duration_cast<system_clock::duration>(
        seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec))};
    // unlink, unlike remove, leaves a directory of that name alone.
    if (last_write < cutoff)
      ::unlink(path.c_str());
  }
}

}  // namespace dovrel::logging
