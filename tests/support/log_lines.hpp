#pragma once

#include <string>
#include <vector>

#include "logging/capture.hpp"

namespace dovrel::test {

// The captured lines without their leading time stamp ("2024-01-02T03:04:05.123456Z "),
// so that they compare as whole texts: " WARN target: message field=value".
inline std::vector<std::string> untimed_lines(const logging::testing::CapturedLogs& logs) {
  constexpr std::size_t stamp = sizeof("2024-01-02T03:04:05.123456Z ") - 1;
  std::vector<std::string> lines;
  for (const std::string& line : logs.lines()) {
    lines.push_back(line.size() > stamp ? line.substr(stamp) : line);
  }
  return lines;
}

}  // namespace dovrel::test
