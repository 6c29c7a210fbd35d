#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/filter.hpp"

namespace dovrel::logging::testing {

// What a CapturedLogs records into; emitting threads hold it only while they record.
struct CaptureSink {
  explicit CaptureSink(LevelFilter f) : filter(std::move(f)) {}

  void record(std::string_view line) {
    {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    changed.notify_all();
  }

  const LevelFilter filter;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

// Sets (or, with null, clears) the sink that emit() records into; false when one is set.
bool set_capture_sink(std::shared_ptr<CaptureSink> sink);

}  // namespace dovrel::logging::testing
