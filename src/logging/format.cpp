/*
 * Builds each log line: a UTC timestamp to the microsecond and a five-wide level label, then the
 * target, the message and the fields.
 */
#include "logging/format.hpp"

#include <fmt/format.h>

namespace dovrel::logging {

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the named levels, such as one cast from a stray number.
  return "?????";
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  using namespace std::chrono;
  // Flooring to microseconds and then to days splits the time into a date and a time of day.
  // Flooring keeps times before 1970 on the right day.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};

  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}",
                                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), clock.hours().count(),
                                 clock.minutes().count(), clock.seconds().count(),
                                 clock.subseconds().count(), level_label(level), target, message);
  // Each field adds " name=rendered" with the value as already rendered; nothing is escaped here.
  for (const Field& field : fields) {
    line.push_back(' ');
    line.append(field.name);
    line.push_back('=');
    line.append(field.rendered);
  }
  line.push_back('\n');
  return line;
}

}  // namespace dovrel::logging
