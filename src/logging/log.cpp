#include "logging/log.hpp"

#include <atomic>
#include <mutex>
#include <span>

#include "core/text.hpp"
#include "logging/budget.hpp"
#include "logging/capture_sink.hpp"
#include "logging/format.hpp"
#include "logging/logger.hpp"

namespace dovrel::logging {

namespace {

// Set once and never freed: the logger lives as long as the process.
std::atomic<Logger*> installed_logger{nullptr};

std::atomic<bool> capture_active{false};
std::mutex capture_mutex;
std::shared_ptr<testing::CaptureSink> capture_sink;

std::shared_ptr<testing::CaptureSink> current_capture() {
  if (!capture_active.load(std::memory_order_acquire))
    return nullptr;
  std::lock_guard lock(capture_mutex);
  return capture_sink;
}

}  // namespace

Field text(std::string_view name, std::string_view value) {
  return Field{std::string(name), debug_quote(value)};
}

Field display(std::string_view name, std::string_view value) {
  // Written as it is, except for the control characters (line breaks, escape codes): values
  // shown this way may come from outside (a page's message id, a peer's error text), and one
  // of them must never start a forged line of its own or recolour the terminal showing it.
  std::string shown;
  shown.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      shown.append(fmt::format("\\u{{{:x}}}", byte));
    } else {
      shown.push_back(c);
    }
  }
  return Field{std::string(name), std::move(shown)};
}

namespace {

// `render` applied to the longest prefix of whole characters of `value` whose shown form
// (without the quotes a text adds) fits the limit, and the mark of what was left out.
template <class Render>
Field bounded(std::string_view name, std::string_view value, std::size_t quotes, Render render) {
  if (value.size() <= kOutsideValueLimit) {
    Field whole = render(name, value);
    if (whole.rendered.size() <= kOutsideValueLimit + quotes)
      return whole;
  }
  std::size_t cut = 0;
  std::size_t shown = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    next_utf8(value, pos);
    shown += render(name, value.substr(start, pos - start)).rendered.size() - quotes;
    if (shown > kOutsideValueLimit)
      break;
    cut = pos;
  }
  Field field = render(name, value.substr(0, cut));
  field.rendered.append(fmt::format("\u2026(+{} bytes)", value.size() - cut));
  return field;
}

}  // namespace

Field outside_text(std::string_view name, std::string_view value) {
  return bounded(name, value, 2, text);
}

Field outside_display(std::string_view name, std::string_view value) {
  return bounded(name, value, 0, display);
}

Field flag(std::string_view name, bool value) {
  return Field{std::string(name), value ? "true" : "false"};
}

Logger::Logger(LevelFilter filter, std::unique_ptr<LogWriter> writer)
    : filter_(std::move(filter)), writer_(std::move(writer)) {}

void Logger::write(std::chrono::system_clock::time_point time, std::string line) {
  writer_->try_push(std::chrono::floor<std::chrono::days>(time), std::move(line));
}

void Logger::log(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                 std::string_view message, std::span<const Field> fields) {
  if (!enabled(level, target))
    return;
  write(time, format_line(time, level, target, message, fields));
}

bool install_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  if (!installed_logger.compare_exchange_strong(expected, logger.get(),
                                                std::memory_order_acq_rel)) {
    return false;
  }
  logger.release();
  return true;
}

bool logger_installed() {
  return installed_logger.load(std::memory_order_acquire) != nullptr;
}

bool flush_installed_logger(std::chrono::milliseconds timeout) {
  Logger* logger = installed_logger.load(std::memory_order_acquire);
  return logger == nullptr || logger->flush(timeout);
}

namespace testing {

bool set_capture_sink(std::shared_ptr<CaptureSink> sink) {
  std::lock_guard lock(capture_mutex);
  if (sink && capture_sink)
    return false;
  capture_sink = std::move(sink);
  capture_active.store(capture_sink != nullptr, std::memory_order_release);
  return true;
}

}  // namespace testing

bool enabled(Level level, std::string_view target) {
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger != nullptr && logger->enabled(level, target))
    return true;
  const auto capture = current_capture();
  return capture && capture->filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields, LogBudget* budget, std::uint64_t count) {
  Logger* logger = installed_logger.load(std::memory_order_acquire);
  const bool to_logger = logger != nullptr && logger->enabled(level, target);
  const auto capture = current_capture();
  const bool to_capture = capture && capture->filter.allows(level, target);
  if (!to_logger && !to_capture)
    return;

  const auto now = std::chrono::system_clock::now();
  std::string line =
      format_line(now, level, target, message, std::span(fields.begin(), fields.size()));
  if (budget != nullptr && !budget->admit(message, line.size(), now, count))
    return;
  if (to_capture)
    capture->record(std::string_view(line).substr(0, line.size() - 1));
  if (to_logger)
    logger->write(now, std::move(line));
}

}  // namespace dovrel::logging
