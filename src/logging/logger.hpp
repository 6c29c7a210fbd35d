#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/writer.hpp"

namespace dovrel::logging {

// The process-wide logger: a filter in front of the daily file writer.
class Logger {
 public:
  Logger(LevelFilter filter, std::unique_ptr<LogWriter> writer);

  bool enabled(Level level, std::string_view target) const { return filter_.allows(level, target); }

  // Queues a line already formatted for an event of `time`; the time picks the day's file.
  void write(std::chrono::system_clock::time_point time, std::string line);

  // Waits until the lines queued so far are written; false when `timeout` passed first.
  bool flush(std::chrono::milliseconds timeout) { return writer_->flush(timeout); }

  // Filters, formats and queues one event of the given time.
  void log(std::chrono::system_clock::time_point time, Level level, std::string_view target,
           std::string_view message, std::span<const Field> fields);

 private:
  LevelFilter filter_;
  std::unique_ptr<LogWriter> writer_;
};

// Makes `logger` the process-wide logger for the rest of the process; false (and the
// logger is destroyed) when one is already installed.
bool install_logger(std::unique_ptr<Logger> logger);

// Whether the process-wide logger is installed: logging has begun.
bool logger_installed();

// Flushes the process-wide logger, if one is installed (see Logger::flush).
bool flush_installed_logger(std::chrono::milliseconds timeout);

}  // namespace dovrel::logging
