#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace dovrel::logging {

// The environment variable that selects what is logged.
inline constexpr const char* kLogFilterVariable = "DOVREL_AGENT_LOG";

// Which events pass, by level and target. Directives are comma-separated, each a bare
// level or `target=level` (error, warn, info, debug, trace, off; any case). A target
// directive covers the target and every target below it (`a::b` covers `a::b::c`, not
// `a::bc`); the longest matching target wins, else the bare level, else nothing passes.
class LevelFilter {
 public:
  // The directives of the text, or nothing when any one of them does not parse.
  static std::optional<LevelFilter> parse(std::string_view directives);

  // INFO, WARN and ERROR for every target.
  static LevelFilter info();

  // The filter for a value of the variable: `nullptr` (unset), text that is not valid
  // UTF-8 or a directive that does not parse give `info()`.
  static LevelFilter from_value(const char* value);

  // The filter for the variable as the process environment holds it now.
  static LevelFilter from_environment();

  bool allows(Level level, std::string_view target) const;

 private:
  // The most verbose level that passes; 0 lets nothing pass.
  using MaxLevel = int;
  struct TargetDirective {
    std::string target;
    MaxLevel max;
  };

  std::optional<MaxLevel> default_max_;
  std::vector<TargetDirective> targets_;  // longest target first
};

}  // namespace dovrel::logging
