/*
 * Checks prune_old_logs, which takes a directory and a cut-off time and deletes the agent's log
 * files in it last written before that time. The expected kept set shows that letter case counts,
 * that directories, a name that is not valid UTF-8 and files in subdirectories stay, and that a
 * file written exactly at the cut-off stays. Called without a cut-off it keeps thirty days back
 * from now, and a missing directory is not an error.
 */
#include "logging/prune.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace dovrel::logging {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Sets only the modification time, to the nanosecond, leaving access time as it is and not
// following a symlink; a failing call fails the test.
void set_last_write(const fs::path& path, system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Flooring keeps the nanosecond rest in 0 to 999,999,999 even for times before the epoch, as
  // tv_nsec requires.
  const auto whole = floor<seconds>(since_epoch);
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(whole.count());
  times[1].tv_nsec = static_cast<long>(duration_cast<nanoseconds>(since_epoch - whole).count());
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// kept is whether the entry should still exist after pruning.
struct Entry {
  std::string name;
  system_clock::time_point last_write;
  bool kept;
  bool directory = false;
};

TEST(PruneOldLogs, DeletesOnlyLogFilesWrittenBeforeTheCutOff) {
  test::TempDir dir;
  // The 500 ns tail shows the comparison is finer than seconds: cutoff minus 1 ns is deleted while
  // cutoff itself stays.
  const auto cutoff = sys_days{2024y / March / 1d} + 12h + 500ns;
  const auto long_ago = cutoff - days(300);
  const std::vector<Entry> entries = {
      {"dovrel-print-agent.log.2024-01-01", cutoff - 1s, false},
      {"dovrel-print-agent.log", cutoff - 1ns, false},
      {"dovrel-print-agent.log.old-copy", long_ago, false},
      {"dovrel-print-agent.log.2024-02-29", cutoff, true},
      {"dovrel-print-agent.log.2024-03-02", cutoff + days(1), true},
      {"Dovrel-print-agent.log.2024-01-01", long_ago, true},
      {"dovrel-print-agent.LOG.2024-01-01", long_ago, true},
      {"dovrel-print-agent.lo", long_ago, true},
      {"old-dovrel-print-agent.log", long_ago, true},
      {"dovrel-print-agent.log.\xff", long_ago, true},
      {"dovrel-print-agent.log.dir", long_ago, true, true},
      {"printers.json", long_ago, true},
  };
  for (const auto& e : entries) {
    if (e.directory) {
      fs::create_directory(dir / e.name);
    } else {
      test::write_file(dir / e.name, "line\n");
    }
  }
  // This file matches and is old, but it must survive because pruning does not descend into
  // subdirectories.
  fs::create_directory(dir / "sub");
  test::write_file(dir / "sub" / "dovrel-print-agent.log.2024-01-01", "line\n");
  set_last_write(dir / "sub" / "dovrel-print-agent.log.2024-01-01", long_ago);
  // Last, since filling a directory moves its own last-write time.
  for (const auto& e : entries)
    set_last_write(dir / e.name, e.last_write);

  prune_old_logs(dir.path(), cutoff);

  for (const auto& e : entries) {
    // symlink_status checks the entry itself, so a removed entry cannot look present through a
    // link.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), e.kept) << e.name;
  }
  EXPECT_TRUE(fs::exists(dir / "sub" / "dovrel-print-agent.log.2024-01-01"));
}

TEST(PruneOldLogs, KeepsThirtyDaysFromNowAndIgnoresAMissingDirectory) {
  test::TempDir dir;
  const auto now = system_clock::now();
  test::write_file(dir / "dovrel-print-agent.log.a", "");
  test::write_file(dir / "dovrel-print-agent.log.b", "");
  // With the default cut-off of thirty days before now, a is an hour too old and b an hour young
  // enough.
  set_last_write(dir / "dovrel-print-agent.log.a", now - days(30) - 1h);
  set_last_write(dir / "dovrel-print-agent.log.b", now - days(30) + 1h);

  prune_old_logs(dir.path());
  // A directory that does not exist must return without throwing.
  prune_old_logs(dir / "missing");

  EXPECT_FALSE(fs::exists(dir / "dovrel-print-agent.log.a"));
  EXPECT_TRUE(fs::exists(dir / "dovrel-print-agent.log.b"));
}

}  // namespace
}  // namespace dovrel::logging
