#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace dovrel::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named value of an event, already rendered the way the log line shows it: a text in
// double quotes with escapes, a number or truth value plain, a value recorded for display
// (paths, error texts, ids) plain and unchanged.
struct Field {
  std::string name;
  std::string rendered;
};

Field text(std::string_view name, std::string_view value);
Field display(std::string_view name, std::string_view value);

// The same for values that come from outside (a page's message ids and types, a parser's
// words about a page's text, a request's Origin): cut to the whole characters whose shown
// form fits kOutsideValueLimit bytes, the cut marked "…(+N bytes)" with N the bytes of the
// value left out (after the closing quote of a text), so that no sender makes a line long.
inline constexpr std::size_t kOutsideValueLimit = 256;
Field outside_text(std::string_view name, std::string_view value);
Field outside_display(std::string_view name, std::string_view value);
Field flag(std::string_view name, bool value);
template <class Number>
  requires std::is_arithmetic_v<Number> && (!std::is_same_v<Number, bool>)
Field number(std::string_view name, Number value) {
  return Field{std::string(name), fmt::to_string(value)};
}

// Whether an event of this level and target passes the installed filter. Emitters that
// build costly fields may ask first; `emit` asks again.
bool enabled(Level level, std::string_view target);

class LogBudget;

// Filters, formats (on the calling thread) and queues one event; never blocks. With a
// budget, the line is written only when the budget admits it (see LogBudget); without, it
// always is. A line that tells how many events were not logged one by one gives that
// `count`, so that the budget's summary tells it should the line itself be left out.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}, LogBudget* budget = nullptr,
          std::uint64_t count = 0);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, LogBudget* budget = nullptr,
                 std::uint64_t count = 0) {
  emit(Level::Warn, target, message, fields, budget, count);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, LogBudget* budget = nullptr) {
  emit(Level::Info, target, message, fields, budget);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}

}  // namespace dovrel::logging
