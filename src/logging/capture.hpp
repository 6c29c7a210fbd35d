#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::logging::testing {

struct CaptureSink;

// For tests: while one exists, every event that passes `filter` (directives as in
// DOVREL_AGENT_LOG) is formatted as the log file would hold it and recorded in memory at
// once, besides going to the installed logger, if any. One at a time.
class CapturedLogs {
 public:
  explicit CapturedLogs(std::string_view filter = "trace");
  ~CapturedLogs();
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  // The lines recorded so far, in order, without their line feeds.
  std::vector<std::string> lines() const;
  // How many recorded lines contain `substring`.
  std::size_t count(std::string_view substring) const;
  // Waits until a recorded line contains `substring`; false when the time ran out first.
  bool wait_for(std::string_view substring, std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace dovrel::logging::testing
