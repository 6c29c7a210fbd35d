/*
 * Builds the built-in permission data and checks calls against it. build_permissions gives each of
 * the program's commands an "allow-" permission. It grants those commands, the core default sets
 * and the opener default set to the main window only. check_command looks up a call's grant,
 * requires the application's pages, and matches the window label with matches_pattern.
 * check_opener_url uses the same matcher to decide URLs against the opener scope's deny and allow
 * lists.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/framework_commands.hpp"

namespace dovrel::shell {

namespace {

// Example: "get_settings" becomes "allow-get-settings".
std::string permission_identifier(std::string_view command) {
  std::string id = "allow-";
  for (char c : command)
    id += c == '_' ? '-' : c;
  return id;
}

CommandGrant main_window_grant() {
  return CommandGrant{CommandGrant::Context::Local, {std::string(kMainWindowLabel)}, {}};
}

}  // namespace

Permissions build_permissions(std::span<const std::string_view> own_commands) {
  std::vector<std::string_view> sorted(own_commands.begin(), own_commands.end());
  // The names are sorted so that the table lists permissions in ascending order whatever order the
  // caller passes.
  std::ranges::sort(sorted);
  Permissions permissions;
  permissions.own.component = std::string(kProductName);
  for (std::string_view command : sorted) {
    permissions.own.permissions.push_back(
        Permission{permission_identifier(command), {std::string(command)}, {}, {}, {}});
    // emplace keeps the first grant for a name, so a command that appears in several sets ends up
    // with one grant; all of them are the same main-window grant.
    permissions.grants.emplace(command, main_window_grant());
  }
  for (const auto& set : framework_commands::core_default_sets()) {
    for (std::string_view command : set.commands)
      permissions.grants.emplace(command, main_window_grant());
  }
  for (std::string_view command : framework_commands::opener_default_set())
    permissions.grants.emplace(command, main_window_grant());
  // Only these four schemes may be opened, and the deny list stays empty.
  permissions.opener_scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return permissions;
}

bool matches_pattern(std::string_view pattern, std::string_view text) {
  // Greedy match with one point of return: the last "*" seen and how much it has taken.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

Status check_command(const Permissions& permissions, const CommandCall& call) {
  const auto refused = [&] {
    return fail(fmt::format("Command {} is not permitted here", call.name));
  };
  const auto grant = permissions.grants.find(call.name);
  if (grant == permissions.grants.end()) {
    // A name that no table declares is no command at all: answered as the bridge answers
    // every unknown name, so that a mistyped name reads the same whoever refuses it.
    const auto declared_by = [&](std::span<const std::string_view> table) {
      return std::ranges::find(table, std::string_view(call.name)) != table.end();
    };
    // Updater and window-changing commands are declared but never granted, so they get the refusal
    // text rather than "not found".
    if (!declared_by(framework_commands::updater_commands()) &&
        !declared_by(framework_commands::window_changing_commands()))
      return fail(fmt::format("Command {} not found", call.name));
    return refused();
  }
  // Local is the only context, so a call that does not come from the application's pages is
  // refused whatever its window.
  if (grant->second.context == CommandGrant::Context::Local && !call.from_app_pages)
    return refused();
  // One matching window pattern admits the call; a grant with no window patterns admits nothing.
  for (const auto& pattern : grant->second.windows) {
    if (matches_pattern(pattern, call.window_label))
      return {};
  }
  return refused();
}

Status check_opener_url(const UrlScope& scope, std::string_view url) {
  const auto any_match = [&](const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
      if (matches_pattern(pattern, url))
        return true;
    }
    return false;
  };
  // Deny takes precedence: a URL that matches both lists is refused, and so is a URL that matches
  // neither.
  if (any_match(scope.deny) || !any_match(scope.allow))
    return fail(fmt::format("URL {} is outside the opener's scope", url));
  return {};
}

}  // namespace dovrel::shell
