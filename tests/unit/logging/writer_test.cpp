/*
 * Exercises the daily log writer: a background thread fed through a bounded queue by try_push,
 * writing each line into the file named by log_file_name for the UTC day it was pushed with. The
 * Gate helper is plugged into the before_write hook so a test can hold the writer thread on its
 * first line, which lets the queue fill or a flush time out on demand. Because writes land
 * asynchronously, tests poll with wait_for_content, then flush or reset the writer before
 * comparing a file byte for byte. Other cases cover the per-day size limit, day switching by event
 * time, file permissions and a start that cannot create its file.
 */
#include "logging/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/logger.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::logging {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Waits (generously) until the file holds `needle`.
bool wait_for_content(const fs::path& path, std::string_view needle) {
  // The 30 s deadline only bounds a hung run; a passing test returns as soon as the text appears,
  // checked every 5 ms.
  const auto deadline = steady_clock::now() + 30s;
  while (steady_clock::now() < deadline) {
    if (test::read_file(path).find(needle) != std::string::npos)
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Holds the writer thread at its first line until released.
class Gate {
 public:
  // Only the first caller blocks, since entered_ never goes back to false; every later write
  // passes straight through, so the gate holds back just the first line.
  void enter() {
    std::unique_lock lock(mutex_);
    if (entered_)
      return;
    entered_ = true;
    changed_.notify_all();
    // The predicate covers spurious wakeups and a release that happened before this wait began.
    changed_.wait(lock, [this] { return released_; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    // False means the writer never reached its first write within 30 s; callers turn that into an
    // assertion failure.
    return changed_.wait_for(lock, 30s, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // released_ is set under the lock before notifying, so an enter that has not reached its wait
    // yet sees it and does not block.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags only ever go from false to true.
  bool entered_ = false;
  bool released_ = false;
};

TEST(LogWriter, NamesFilesByUtcDate) {
  // The date suffix is zero-padded year-month-day, e.g. 2024-05-01.
  EXPECT_EQ(log_file_name(sys_days{2024y / May / 1d}), "dovrel-print-agent.log.2024-05-01");
  EXPECT_EQ(log_file_name(sys_days{2031y / December / 31d}), "dovrel-print-agent.log.2031-12-31");
}

TEST(LogWriter, DropsNewLinesWhenTheQueueIsFull) {
  test::TempDir dir;
  const sys_days day{2024y / May / 1d};
  Gate gate;
  auto writer =
      LogWriter::start(dir.path(), day, {.capacity = 3, .before_write = [&] { gate.enter(); }});
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE((*writer)->try_push(day, "line 0\n"));
  ASSERT_TRUE(gate.wait_entered());

  // The writer holds line 0; three more fill the queue and the rest are dropped at once.
  EXPECT_TRUE((*writer)->try_push(day, "line 1\n"));
  EXPECT_TRUE((*writer)->try_push(day, "line 2\n"));
  EXPECT_TRUE((*writer)->try_push(day, "line 3\n"));
  EXPECT_FALSE((*writer)->try_push(day, "line 4\n"));
  EXPECT_FALSE((*writer)->try_push(day, "line 5\n"));

  gate.release();
  ASSERT_TRUE(wait_for_content(dir / log_file_name(day), "line 3\n"));
  EXPECT_TRUE((*writer)->try_push(day, "line 6\n"));
  writer->reset();
  EXPECT_EQ(test::read_file(dir / log_file_name(day)), "line 0\nline 1\nline 2\nline 3\nline 6\n");
}

TEST(LogWriter, FlushReturnsOnceTheLinesQueuedBeforeItAreWritten) {
  test::TempDir dir;
  const sys_days day{2024y / May / 1d};
  Gate gate;
  auto writer = LogWriter::start(dir.path(), day, {.before_write = [&] { gate.enter(); }});
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE((*writer)->try_push(day, "line 0\n"));
  ASSERT_TRUE((*writer)->try_push(day, "line 1\n"));
  ASSERT_TRUE(gate.wait_entered());

  // Held at line 0: the time runs out.
  EXPECT_FALSE((*writer)->flush(20ms));
  gate.release();
  EXPECT_TRUE((*writer)->flush(30s));
  EXPECT_EQ(test::read_file(dir / log_file_name(day)), "line 0\nline 1\n");
  // With nothing pending, flush succeeds even with a zero timeout.
  EXPECT_TRUE((*writer)->flush(0ms));
}

TEST(LogWriter, LinesComingWhileTheWriterLingersAndAfterItSleptAreWritten) {
  test::TempDir dir;
  const sys_days day{2024y / May / 1d};
  auto writer = LogWriter::start(dir.path(), day);
  ASSERT_TRUE(writer) << writer.error();
  const fs::path file = dir / log_file_name(day);
  ASSERT_TRUE((*writer)->try_push(day, "line 0\n"));
  ASSERT_TRUE(wait_for_content(file, "line 0\n"));
  // Lingering: this one is not woken for.
  ASSERT_TRUE((*writer)->try_push(day, "line 1\n"));
  ASSERT_TRUE(wait_for_content(file, "line 1\n"));
  // Asleep for good by now: this one must wake it.
  std::this_thread::sleep_for(kLogLinger * 3);
  ASSERT_TRUE((*writer)->try_push(day, "line 2\n"));
  EXPECT_TRUE(wait_for_content(file, "line 2\n"));
  // The exact comparison shows no line was lost or repeated across the linger and the sleep.
  EXPECT_EQ(test::read_file(file), "line 0\nline 1\nline 2\n");
}

TEST(LogWriter, SwitchesToTheFileOfEachNewUtcDayOfTheEvents) {
  // Far east of UTC, the local date is already the next day for most of the UTC day.
  test::ScopedEnv tz("TZ", "XYZ-14");
  ::tzset();
  test::TempDir root;
  const fs::path dir = root / "data";  // created by the writer
  const sys_days day1{2024y / May / 1d};
  const sys_days day2 = day1 + days(1), day3 = day1 + days(2), day4 = day1 + days(3);
  // Day 3's file cannot be opened: its name is taken by a directory.
  fs::create_directories(dir / log_file_name(day3));

  auto writer = LogWriter::start(dir, day1);
  ASSERT_TRUE(writer) << writer.error();
  // The logger takes ownership of the writer and filters at info, so Debug events never reach a
  // file.
  Logger logger(LevelFilter::info(), std::move(*writer));
  // log_at returns the line the logger should have written, built with the same format_line, so
  // files can be compared exactly.
  const auto log_at = [&](system_clock::time_point time, Level level, std::string_view message) {
    logger.log(time, level, "dovrel_print_agent_lib::logging", message, {});
    return format_line(time, level, "dovrel_print_agent_lib::logging", message, {});
  };

  // 23:59:59.999999 is the last microsecond of day 1, so this line still belongs to day 1's file.
  const std::string last_of_day1 = log_at(day1 + 23h + 59min + 59s + 999'999us, Level::Info, "a");
  log_at(day1 + 23h + 59min + 59s, Level::Debug, "filtered out");
  const std::string first_of_day2 = log_at(day2 + 1us, Level::Info, "b");
  // A line of the old day that comes late stays in the open file.
  const std::string late = log_at(day1 + 23h + 59min + 59s + 999'998us, Level::Warn, "c");
  // Day 3's file cannot be opened, so this line stays in the open day 2 file, as the check below
  // shows.
  const std::string on_day3 = log_at(day3 + 1h, Level::Error, "d");
  ASSERT_TRUE(wait_for_content(dir / log_file_name(day2), on_day3));
  // The timestamp is printed in UTC with microseconds despite the far-east TZ.
  EXPECT_TRUE(first_of_day2.starts_with("2024-05-02T00:00:00.000001Z  INFO"));
  EXPECT_EQ(test::read_file(dir / log_file_name(day1)), last_of_day1);
  EXPECT_EQ(test::read_file(dir / log_file_name(day2)), first_of_day2 + late + on_day3);

  // The directory has gone: the next day's file brings it back.
  fs::remove_all(dir);
  // Opening day 4's file recreates the removed directory.
  const std::string on_day4 = log_at(day4 + 2h, Level::Info, "e");
  ASSERT_TRUE(wait_for_content(dir / log_file_name(day4), on_day4));
  EXPECT_EQ(test::read_file(dir / log_file_name(day4)), on_day4);
}

TEST(LogWriter, ADaysFileStopsAtItsLimitWithOneLineSayingSoAndTheNextDayStartsAfresh) {
  test::TempDir dir;
  const sys_days day1{2024y / May / 1d};
  const sys_days day2 = day1 + days(1);
  // An earlier start of the same day wrote this much; it counts against the limit.
  const std::string earlier = "from an earlier start\n";
  test::write_file(dir / log_file_name(day1), earlier);
  const std::uint64_t limit = earlier.size() + 3 * std::string("line 0\n").size();
  auto writer = LogWriter::start(dir.path(), day1, {.before_write = {}, .day_file_limit = limit});
  ASSERT_TRUE(writer) << writer.error();

  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE((*writer)->try_push(day1, fmt::format("line {}\n", i)));
  // The next day's file is counted from nothing: six lines fit where three did.
  for (int i = 6; i < 14; ++i)
    ASSERT_TRUE((*writer)->try_push(day2, fmt::format("line {:x}\n", i)));
  // Flushing makes sure all 14 lines were handled before the files are read.
  ASSERT_TRUE((*writer)->flush(30s));

  // The notice's timestamp changes each run, so it is matched by pattern; doubled braces are fmt's
  // escape for the literal braces of the regex counts.
  const std::regex notice(fmt::format(
      "[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}T[0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}}\\.[0-9]{{6}}Z  WARN "
      "dovrel_print_agent_lib::logging: log file size limit reached, dropping lines until the "
      "next UTC day limit_bytes={}\n",
      limit));
  const std::string first = test::read_file(dir / log_file_name(day1));
  const std::string full = earlier + "line 0\nline 1\nline 2\n";
  ASSERT_TRUE(first.starts_with(full)) << first;
  EXPECT_TRUE(std::regex_match(first.substr(full.size()), notice)) << first;

  const std::string second = test::read_file(dir / log_file_name(day2));
  const std::string six = "line 6\nline 7\nline 8\nline 9\nline a\nline b\n";
  ASSERT_TRUE(second.starts_with(six)) << second;
  EXPECT_TRUE(std::regex_match(second.substr(six.size()), notice)) << second;
}

TEST(LogWriter, TheFileAndTheDirectoryItMakesAreTheUsersAloneWhateverTheUmask) {
  test::TempDir root;
  // A 022 umask would normally leave read bits for group and others; the writer must still produce
  // 0700 and 0600.
  const test::ScopedUmask umask(022);
  const sys_days day{2024y / May / 1d};
  auto writer = LogWriter::start(root / "data", day);
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(fs::status(root / "data").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(root / "data" / log_file_name(day)).permissions(), fs::perms(0600));
}

TEST(LogWriter, FailsToStartWhereTheFileCannotBeCreated) {
  test::TempDir root;
  // A regular file where the directory should be makes the log file impossible to create.
  test::write_file(root / "data", "a file, not a directory");
  auto writer = LogWriter::start(root / "data", sys_days{2024y / May / 1d});
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().find("unable to open the log file"), std::string::npos)
      << writer.error();
  // The error names both the failure and the directory path.
  EXPECT_NE(writer.error().find((root / "data").string()), std::string::npos) << writer.error();
}

}  // namespace
}  // namespace dovrel::logging
