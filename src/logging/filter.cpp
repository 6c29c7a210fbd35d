/*
 * Parses directive text into a default level and a list of target levels, and answers whether an
 * event's level passes for its target. parse splits on commas, trims each piece, and rejects the
 * whole text when any piece is bad. from_value falls back to info() instead of failing. allows
 * tries the target directives longest first, so the first one that covers the target decides.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"

namespace dovrel::logging {

namespace {

// An all-blank piece gives an empty view, which parse skips, so "warn, ,debug" and a trailing
// comma are accepted.
std::string_view trim_ascii_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// "off" maps to 0, below every level, so a directive with it lets nothing pass for what it covers.
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, int> names[] = {
      {"off", 0},
      {"error", static_cast<int>(Level::Error)},
      {"warn", static_cast<int>(Level::Warn)},
      {"info", static_cast<int>(Level::Info)},
      {"debug", static_cast<int>(Level::Debug)},
      {"trace", static_cast<int>(Level::Trace)},
  };
  for (const auto& [name, max] : names) {
    if (equals_ignoring_ascii_case(word, name))
      return max;
  }
  return std::nullopt;
}

// An empty target or one holding blanks or '=' is rejected, so "=warn" and "a b=warn" fail the
// whole parse.
bool is_valid_target(std::string_view target) {
  return !target.empty() && target.find_first_of(" \t\n\v\f\r=") == std::string_view::npos;
}

// The rest after the prefix must be empty or start with "::"; for the directive "net", the target
// "network" leaves "work" and is not covered.
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target))
    return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
  LevelFilter filter;
  bool any = false;
  // Each round takes the text up to the next comma, and a piece with no comma after it ends the
  // loop. An empty text is therefore one empty piece, and any stays false.
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view piece = trim_ascii_blanks(directives.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      const auto equals = piece.find('=');
      if (equals == std::string_view::npos) {
        const auto max = parse_level(piece);
        if (!max)
          return std::nullopt;
        // A later bare level replaces an earlier one.
        filter.default_max_ = *max;
      } else {
        const std::string_view target = piece.substr(0, equals);
        const auto max = parse_level(piece.substr(equals + 1));
        if (!max || !is_valid_target(target))
          return std::nullopt;
        // A later directive for the same target replaces the earlier one.
        std::erase_if(filter.targets_, [&](const auto& d) { return d.target == target; });
        filter.targets_.push_back({std::string(target), *max});
      }
    }
    if (comma == std::string_view::npos)
      break;
    directives.remove_prefix(comma + 1);
  }
  // With no directives at all, only errors pass.
  if (!any)
    filter.default_max_ = static_cast<int>(Level::Error);
  // Longest first makes the first covering directive in allows the most specific one.
  std::ranges::stable_sort(filter.targets_, std::ranges::greater{},
                           [](const auto& d) { return d.target.size(); });
  return filter;
}

LevelFilter LevelFilter::info() {
  LevelFilter filter;
  filter.default_max_ = static_cast<int>(Level::Info);
  return filter;
}

// A null value, a value that is not UTF-8, or text that parse rejects, including one bad piece
// among good ones, all give info().
LevelFilter LevelFilter::from_value(const char* value) {
  if (value == nullptr || !is_valid_utf8(value))
    return info();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : info();
}

LevelFilter LevelFilter::from_environment() {
  return from_value(std::getenv(kLogFilterVariable));
}

bool LevelFilter::allows(Level level, std::string_view target) const {
  const int wanted = static_cast<int>(level);
  for (const auto& directive : targets_) {
    if (covers(directive.target, target))
      return wanted <= directive.max;
  }
  // With no covering directive the bare level decides. Text with only target directives, such as
  // "net=debug", leaves it unset, so events of other targets do not pass.
  return default_max_ && wanted <= *default_max_;
}

}  // namespace dovrel::logging
