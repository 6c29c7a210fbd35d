/*
 * Ties CapturedLogs to the process-wide capture sink. The constructor parses the filter and
 * installs a new sink, and the destructor clears it. The readers copy, count or wait on the sink's
 * lines under its mutex.
 */
#include "logging/capture.hpp"

#include <algorithm>

#include "core/fatal.hpp"
#include "logging/capture_sink.hpp"

namespace dovrel::logging::testing {

namespace {

bool contains(const std::vector<std::string>& lines, std::string_view substring) {
  return std::ranges::any_of(
      lines, [&](const std::string& line) { return line.find(substring) != std::string::npos; });
}

}  // namespace

// A filter that does not parse, or a second live capture, ends the process through fatal.
CapturedLogs::CapturedLogs(std::string_view filter) {
  auto parsed = LevelFilter::parse(filter);
  if (!parsed)
    fatal("CapturedLogs: the filter does not parse");
  sink_ = std::make_shared<CaptureSink>(std::move(*parsed));
  if (!set_capture_sink(sink_))
    fatal("CapturedLogs: only one may exist at a time");
}

CapturedLogs::~CapturedLogs() {
  set_capture_sink(nullptr);
}

std::vector<std::string> CapturedLogs::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

std::size_t CapturedLogs::count(std::string_view substring) const {
  std::lock_guard lock(sink_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      sink_->lines, [&](const std::string& l) { return l.find(substring) != std::string::npos; }));
}

// The predicate is checked before sleeping and again after each notify from record, so a line
// recorded before the call is found at once.
bool CapturedLogs::wait_for(std::string_view substring, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mutex);
  return sink_->changed.wait_for(lock, timeout, [&] { return contains(sink_->lines, substring); });
}

}  // namespace dovrel::logging::testing
