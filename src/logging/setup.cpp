/*
 * Starts process-wide logging once. It opens today's UTC file through the writer, records that
 * file's starting size, installs a logger built on the environment's level filter, and logs the
 * version. The recorded size is handed out only after installation.
 */
#include "logging/setup.hpp"

#include <chrono>
#include <memory>

#include "config/build_settings.hpp"
#include "core/fatal.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/writer.hpp"

namespace dovrel::logging {

namespace {

// Set before the logger is installed, and read only once it is: installing it publishes this.
StartingDayFile starting_file;

}  // namespace

void init_logging(const std::filesystem::path& dir) {
  using namespace std::chrono;
  const sys_days today = floor<days>(system_clock::now());
  auto writer = LogWriter::start(dir, today);
  if (!writer)
    fatal(writer.error());
  // This must happen before install_logger, because starting_day_file reads starting_file only
  // once logger_installed is true.
  starting_file = {.day = today, .bytes = (*writer)->bytes_at_start()};
  auto logger = std::make_unique<Logger>(LevelFilter::from_environment(), std::move(*writer));
  if (!install_logger(std::move(logger)))
    fatal("Unable to install global subscriber");
  info(kLoggingTarget, "Dovrel Print Agent logging initialized",
       {text("version", config::kVersion)});
}

std::optional<StartingDayFile> starting_day_file() {
  if (!logger_installed())
    return std::nullopt;
  return starting_file;
}

}  // namespace dovrel::logging
