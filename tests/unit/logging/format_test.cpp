#include "logging/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace dovrel::logging {
namespace {

using namespace std::chrono;

struct FormatCase {
  system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::string line;
};

TEST(LogLineFormat, WritesEachEventAsOneLine) {
  const auto may_first = sys_days{2024y / May / 1d};
  const std::vector<FormatCase> cases = {
      {may_first + 8h + 30min,
       Level::Info,
       "dovrel_print_agent_lib::logging",
       "Dovrel Print Agent logging initialized",
       {text("version", "0.1.0")},
       "2024-05-01T08:30:00.000000Z  INFO dovrel_print_agent_lib::logging: Dovrel Print Agent "
       "logging initialized version=\"0.1.0\"\n"},
      // Sub-microsecond rest is cut off, not rounded; no fields at all.
      {may_first + 23h + 59min + 59s + 999'999'999ns,
       Level::Warn,
       "a::b",
       "late",
       {},
       "2024-05-01T23:59:59.999999Z  WARN a::b: late\n"},
      {sys_days{1999y / December / 31d} + 7s + 42us,
       Level::Error,
       "x",
       "boom",
       {},
       "1999-12-31T00:00:07.000042Z ERROR x: boom\n"},
      // A text field escapes quotes, backslashes and controls; the message stays as it is.
      {may_first,
       Level::Debug,
       "t",
       "said \"hi\"",
       {text("reason", "a \"quoted\" \\ word\n")},
       "2024-05-01T00:00:00.000000Z DEBUG t: said \"hi\" reason=\"a \\\"quoted\\\" \\\\ "
       "word\\n\"\n"},
      // A value recorded for display is written plain, backslashes and all.
      {may_first,
       Level::Trace,
       "t",
       "saved",
       {display("path", "C:\\Users\\Caf\xC3\xA9\\printers.json"),
        display("error", "disk \"full\"")},
       "2024-05-01T00:00:00.000000Z TRACE t: saved path=C:\\Users\\Caf\xC3\xA9\\printers.json "
       "error=disk \"full\"\n"},
      // ... but a line break or escape code from outside cannot start a line of its own.
      {may_first,
       Level::Warn,
       "t",
       "parse failed",
       {display("msg_id", "a\n2024-05-01T00:00:00.000000Z ERROR forged\r\x1b[31m\tb")},
       "2024-05-01T00:00:00.000000Z  WARN t: parse failed "
       "msg_id=a\\u{a}2024-05-01T00:00:00.000000Z ERROR forged\\u{d}\\u{1b}[31m\tb\n"},
      // Several fields keep the order the event gives them.
      {may_first,
       Level::Info,
       "q::w",
       "claimed",
       {number("attempts", 3), flag("retry", true), number("delta", -7), flag("last", false),
        display("job_id", "5f0c"), text("role", "receipt")},
       "2024-05-01T00:00:00.000000Z  INFO q::w: claimed attempts=3 retry=true delta=-7 "
       "last=false job_id=5f0c role=\"receipt\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.time, c.level, c.target, c.message, c.fields), c.line);
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out.append(piece);
  return out;
}

TEST(LogLineFormat, ValuesFromOutsideAreCutToWholeCharactersWithTheCutMarked) {
  static_assert(kOutsideValueLimit == 256);
  struct Case {
    Field field;
    std::string rendered;
  };
  const std::string a256(256, 'a');
  const std::vector<Case> cases = {
      {outside_display("id", "abc"), "abc"},
      {outside_text("type", "abc"), "\"abc\""},
      {outside_display("id", a256), a256},
      {outside_display("id", a256 + "b"), a256 + "\u2026(+1 bytes)"},
      {outside_text("type", a256 + "bb"), "\"" + a256 + "\"\u2026(+2 bytes)"},
      // A character that does not fit whole is left out whole.
      {outside_display("id", std::string(255, 'a') + "\xC3\xA9x"),
       std::string(255, 'a') + "\u2026(+3 bytes)"},
      // The limit is on what the line shows, escapes included.
      {outside_display("id", std::string(100, '\n')), repeated("\\u{a}", 51) + "\u2026(+49 bytes)"},
      {outside_text("type", std::string(300, '"')),
       "\"" + repeated("\\\"", 128) + "\"\u2026(+172 bytes)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.field.rendered, c.rendered);
}

}  // namespace
}  // namespace dovrel::logging
