/*
 * Runs the background log writer. Emitters push dated lines onto a mutex-guarded queue. The writer
 * thread swaps the whole queue into a local batch and joins each file's lines into one write,
 * switching files when a line's date passes the newest. Queued and written counters let flush wait
 * on a condition variable. parked_, flushes_waiting_ and kLogLinger decide when an emitter must
 * notify the writer. The destructor sets stopping_, and the thread drains the queue before
 * returning.
 */
#include "logging/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include "config/data_dir.hpp"
#include "core/fd_io.hpp"
#include "logging/format.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"

namespace dovrel::logging {

namespace {

Result<UniqueFd> open_day_file(const std::filesystem::path& dir, std::chrono::sys_days date) {
  config::create_private_dir(dir);
  const std::filesystem::path path = dir / log_file_name(date);
  // O_APPEND puts every write at the end, so a restart on the same day continues the existing
  // file. O_CLOEXEC keeps the descriptor out of a replaced process image.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, config::kPrivateFileMode));
  if (!fd) {
    const int error = errno;
    return fail(fmt::format("unable to open the log file {}: {} (os error {})", path.string(),
                            std::strerror(error), error));
  }
  return fd;
}

}  // namespace

std::string log_file_name(std::chrono::sys_days date) {
  const std::chrono::year_month_day ymd{date};
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Result<std::unique_ptr<LogWriter>> LogWriter::start(const std::filesystem::path& dir,
                                                    std::chrono::sys_days today,
                                                    LogWriterOptions options) {
  auto fd = open_day_file(dir, today);
  if (!fd)
    return fail(fd.error());
  // The constructor is private, so new is used. The thread's raw pointer stays valid because the
  // destructor joins the thread before the writer goes.
  std::unique_ptr<LogWriter> writer(new LogWriter(dir, today, std::move(*fd), std::move(options)));
  try {
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("unable to start the log writer thread: {}", e.what()));
  }
  return writer;
}

LogWriter::LogWriter(std::filesystem::path dir, std::chrono::sys_days today, UniqueFd fd,
                     LogWriterOptions options)
    : dir_(std::move(dir)), options_(std::move(options)), fd_(std::move(fd)), newest_date_(today) {
  count_from_open_file();
  bytes_at_start_ = file_bytes_;
}

void LogWriter::count_from_open_file() {
  // A restart on the same day appends to the day's file: what it holds already counts.
  struct stat status {};
  file_bytes_ = ::fstat(fd_.get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  file_full_ = false;
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable())
    thread_.join();
}

bool LogWriter::try_push(std::chrono::sys_days date, std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Lines in the writer's current batch still count. With capacity 3 and a batch of 3 just
    // taken, 0 queued plus 2 waiting admits one line, and the next is refused at 1 + 2.
    if (queue_.size() + batch_waiting_ >= options_.capacity)
      return false;
    queue_.push_back(Entry{date, std::move(line)});
    ++queued_count_;
    // Only an emitter that finds the writer parked notifies it, and clearing the flag spares later
    // emitters the notify.
    wake = std::exchange(parked_, false);
  }
  if (wake)
    wake_.notify_one();
  return true;
}

void LogWriter::wait_for_work(std::unique_lock<std::mutex>& lock) {
  if (!queue_.empty() || stopping_)
    return;
  // Lines that come while the writer lingers wait for it without waking it.
  wake_.wait_for(lock, kLogLinger,
                 [this] { return stopping_ || (flushes_waiting_ > 0 && !queue_.empty()); });
  if (!queue_.empty() || stopping_)
    return;
  parked_ = true;
  wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
  parked_ = false;
}

void LogWriter::run() {
  std::deque<Entry> batch;
  std::string out;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wait_for_work(lock);
      if (queue_.empty())
        return;
      batch.swap(queue_);
      // The first line is in hand; the others still count against the capacity.
      batch_waiting_ = batch.size() - 1;
    }
    // The lines of one file go out in one write.
    for (const Entry& entry : batch) {
      if (options_.before_write)
        options_.before_write();
      // A line dated earlier than newest_date_ stays in the open file. Only a later date writes
      // out what was gathered and then opens the new day's file.
      if (entry.date > newest_date_) {
        write_out(out);
        switch_day(entry.date);
      }
      append(out, entry.line);
    }
    write_out(out);
    {
      std::lock_guard lock(mutex_);
      // This counts lines dropped by the day limit or lost in a failed write as well, so flush
      // returns true for them too.
      written_count_ += batch.size();
      batch_waiting_ = 0;
    }
    written_.notify_all();
    batch.clear();
  }
}

bool LogWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Only lines queued before this point are awaited. Later pushes raise queued_count_ but not the
  // target.
  const std::uint64_t target = queued_count_;
  ++flushes_waiting_;
  wake_.notify_one();
  const bool written = written_.wait_for(lock, timeout, [&] { return written_count_ >= target; });
  --flushes_waiting_;
  return written;
}

void LogWriter::switch_day(std::chrono::sys_days date) {
  // One attempt per new day; until the next day the old file goes on.
  newest_date_ = date;
  if (auto fd = open_day_file(dir_, date)) {
    fd_ = std::move(*fd);
    count_from_open_file();
  }
}

void LogWriter::append(std::string& out, const std::string& line) {
  if (file_full_)
    return;
  // With limit 100 and 90 bytes counted, a 10-byte line fits exactly. An 11-byte line instead
  // marks the file full, and the notice takes its place.
  if (file_bytes_ + line.size() <= options_.day_file_limit) {
    out += line;
    file_bytes_ += line.size();
    return;
  }
  // The one line past the limit, so that whoever reads the file knows why it stops.
  file_full_ = true;
  const Field limit = number("limit_bytes", options_.day_file_limit);
  const std::string notice = format_line(
      std::chrono::system_clock::now(), Level::Warn, kLoggingTarget,
      "log file size limit reached, dropping lines until the next UTC day", std::span(&limit, 1));
  out += notice;
  file_bytes_ += notice.size();
}

void LogWriter::write_out(std::string& lines) {
  // Nobody is left to tell about a failed write: the lines are lost.
  static_cast<void>(write_all(fd_.get(), lines));
  lines.clear();
}

}  // namespace dovrel::logging
