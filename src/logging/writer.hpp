#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace dovrel::logging {

// The log files are this prefix, a dot and the UTC date: dovrel-print-agent.log.2024-05-01.
inline constexpr std::string_view kLogFilePrefix = "dovrel-print-agent.log";
inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr std::uint64_t kLogDayFileLimit = 256ULL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kLogLinger{100};

std::string log_file_name(std::chrono::sys_days date);

struct LogWriterOptions {
  // Lines waiting for the writer thread at most; further lines are dropped.
  std::size_t capacity = kLogQueueCapacity;
  // Runs on the writer thread before each line is written (tests hold the writer up here).
  std::function<void()> before_write;
  // Bytes a day's file may hold, those it held when it was opened included. The line that
  // would pass the limit is dropped, and so is every later one until the next day's file
  // opens; one line in its place says so.
  std::uint64_t day_file_limit = kLogDayFileLimit;
};

// Appends lines to one file per UTC day from a thread of its own. Emitting threads hand
// lines over without waiting: the lock is held only to put a line on the queue, and a
// full queue drops the new line. Waking a sleeping thread is the dearest part of emitting
// a line, so an emitter wakes the writer only when it has gone to sleep for good: after
// writing, the writer first lingers for kLogLinger and takes what came meanwhile without
// being woken. A line therefore reaches the file at most kLogLinger after it was emitted. Lines are
// written in queue order; the first line dated after the open file's day switches to that day's
// file (kept on the old file when the new one cannot be opened). Lines dated earlier (a late one
// just after midnight) go to the open file. A day's file is bounded (see day_file_limit), so
// that whatever makes the agent log without end cannot fill the disk.
class LogWriter {
 public:
  // Opens (for appending, creating it and the directory when missing) the file of `today`
  // in `dir` and starts the writer thread.
  static Result<std::unique_ptr<LogWriter>> start(const std::filesystem::path& dir,
                                                  std::chrono::sys_days today,
                                                  LogWriterOptions options = {});

  // Writes what is still queued, then stops the thread. The process-wide logger is never
  // destroyed; this is for tests.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The bytes the file of `today` held when it was opened at start: what earlier starts of
  // the agent wrote to it.
  std::uint64_t bytes_at_start() const { return bytes_at_start_; }

  // Queues one whole line (with its line feed) for the file of `date`; false when the
  // queue is full and the line was dropped.
  bool try_push(std::chrono::sys_days date, std::string line);

  // Waits until every line queued before the call has been written; false when `timeout`
  // passed first. For the moment before the process image is replaced, when the lines
  // still queued would otherwise be lost.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct Entry {
    std::chrono::sys_days date;
    std::string line;
  };

  LogWriter(std::filesystem::path dir, std::chrono::sys_days today, UniqueFd fd,
            LogWriterOptions options);
  // Starts counting against the day's limit on the file just opened as `fd_`.
  void count_from_open_file();
  void run();
  // Waits for lines (or the stop); with the lock held.
  void wait_for_work(std::unique_lock<std::mutex>& lock);
  // Closes the open file and opens the one of `date` (kept on the old one on failure).
  void switch_day(std::chrono::sys_days date);
  // Adds `line` to `out`, bound for the open file, unless that file is full.
  void append(std::string& out, const std::string& line);
  // Writes `lines` to the open file and empties it.
  void write_out(std::string& lines);

  const std::filesystem::path dir_;
  const LogWriterOptions options_;
  std::uint64_t bytes_at_start_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Entry> queue_;
  // Lines the writer has taken off the queue beyond the one in hand, until their batch is
  // written.
  std::size_t batch_waiting_ = 0;
  std::uint64_t queued_count_ = 0;   // lines ever queued
  std::uint64_t written_count_ = 0;  // of those, lines the writer has finished with
  bool stopping_ = false;
  // The writer sleeps until woken (it lingered and nothing came); emitters must wake it.
  bool parked_ = false;
  // A flush is waiting: the writer does not linger.
  int flushes_waiting_ = 0;

  // Touched by the writer thread only.
  UniqueFd fd_;
  std::chrono::sys_days newest_date_;  // the latest day whose file was tried
  std::uint64_t file_bytes_ = 0;       // in the open file, with what is bound for it
  bool file_full_ = false;             // the open file has had its last line

  std::thread thread_;
};

}  // namespace dovrel::logging
