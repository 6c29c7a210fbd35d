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

void init_logging(const std::filesystem::path& dir) {
  using namespace std::chrono;
  auto writer = LogWriter::start(dir, floor<days>(system_clock::now()));
  if (!writer)
    fatal(writer.error());
  auto logger = std::make_unique<Logger>(LevelFilter::from_environment(), std::move(*writer));
  if (!install_logger(std::move(logger)))
    fatal("Unable to install global subscriber");
  info(kLoggingTarget, "Dovrel Print Agent logging initialized", {text("version", config::kVersion)});
}

}  // namespace dovrel::logging
