#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace dovrel::logging {

// The level's name in capitals, right-aligned in five characters (" INFO", "ERROR").
std::string_view level_label(Level level);

// One whole log line, ended by a line feed:
// "2024-05-01T08:30:00.000000Z  INFO dovrel_print_agent_lib::logging: message key=value".
// The time is written in UTC whatever the local time zone; nothing is ever coloured.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields);

}  // namespace dovrel::logging
