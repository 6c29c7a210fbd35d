#include "logging/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace dovrel::logging {
namespace {

struct Check {
  Level level;
  std::string target;
  bool passes;
};

struct FilterCase {
  std::optional<std::string> value;  // nothing: the variable is unset
  std::vector<Check> checks;
};

TEST(LevelFilter, SelectsByLevelAndTarget) {
  using enum Level;
  const std::vector<FilterCase> cases = {
      {std::nullopt,
       {{Error, "x", true},
        {Warn, "x", true},
        {Info, "a::b", true},
        {Debug, "x", false},
        {Trace, "x", false}}},
      {"debug", {{Debug, "any::thing", true}, {Debug, "x", true}, {Trace, "x", false}}},
      {"DeBuG", {{Debug, "x", true}, {Trace, "x", false}}},
      // A target directive covers the target and those below it, nothing else.
      {"a::b=debug",
       {{Debug, "a::b", true},
        {Debug, "a::b::c", true},
        {Debug, "a::bc", false},
        {Debug, "a", false},
        {Error, "other", false}}},
      // The longest matching target wins, whatever the order.
      {"a::b::c=error,warn,a::b=trace",
       {{Warn, "a::b::c::d", false},
        {Error, "a::b::c", true},
        {Trace, "a::b::x", true},
        {Warn, "z", true},
        {Info, "z", false}}},
      {"info,a=off", {{Error, "a::q", false}, {Info, "b", true}}},
      {"off", {{Error, "x", false}}},
      // Blanks around directives are trimmed and empty pieces ignored.
      {" a::b=debug , info ,, ", {{Debug, "a::b", true}, {Info, "x", true}, {Debug, "x", false}}},
      // One directive that does not parse rejects the whole value: info applies.
      {"debug,a::b=loud", {{Debug, "x", false}, {Debug, "a::b", false}, {Info, "a::b", true}}},
      {"debug,a::b", {{Debug, "x", false}, {Info, "x", true}}},
      {"debug,=trace", {{Debug, "x", false}, {Info, "x", true}}},
      {"verbose", {{Info, "x", true}, {Debug, "x", false}}},
      {"debug,a b=trace", {{Debug, "x", false}, {Info, "x", true}}},
      // Not valid UTF-8: rejected as a whole, although each directive would parse.
      {"debug,a\xC3=trace", {{Debug, "x", false}, {Info, "x", true}}},
      // Set but empty, or only blanks and commas: valid, no directives, errors only.
      {"", {{Error, "x", true}, {Warn, "x", false}, {Info, "x", false}}},
      {" , ,", {{Error, "x", true}, {Warn, "x", false}}},
  };
  for (const auto& c : cases) {
    const LevelFilter filter = LevelFilter::from_value(c.value ? c.value->c_str() : nullptr);
    for (const auto& check : c.checks) {
      EXPECT_EQ(filter.allows(check.level, check.target), check.passes)
          << "value " << (c.value ? "\"" + *c.value + "\"" : "unset") << ", level "
          << static_cast<int>(check.level) << ", target " << check.target;
    }
  }
}

TEST(LevelFilter, ParseRefusesAValueWithABadDirective) {
  EXPECT_TRUE(LevelFilter::parse("warn,a=debug"));
  EXPECT_FALSE(LevelFilter::parse("warn,a=loud"));
}

TEST(LevelFilter, ReadsTheEnvironmentVariable) {
  {
    test::ScopedEnv env(kLogFilterVariable, "dovrel_print_agent_lib=debug");
    const auto filter = LevelFilter::from_environment();
    EXPECT_TRUE(filter.allows(Level::Debug, "dovrel_print_agent_lib::queue"));
    EXPECT_FALSE(filter.allows(Level::Error, "other"));
  }
  test::ScopedEnv env(kLogFilterVariable, std::nullopt);
  EXPECT_TRUE(LevelFilter::from_environment().allows(Level::Info, "other"));
}

}  // namespace
}  // namespace dovrel::logging
