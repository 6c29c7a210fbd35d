#pragma once

// Which commands a page may call: the program's own permission table, the grants of its
// windows and the opener's URL scope, all built-in data, and the check that every call
// passes before any command code runs.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/command_call.hpp"

namespace dovrel::shell {

// One permission: the commands it allows and denies, and scope entries for them.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
};

// The permissions of one component (the program itself, or one of the shell's).
struct PermissionTable {
  std::string component;
  std::vector<Permission> permissions;
};

// Where a grant holds: the application's own pages (the only context there is; no remote
// origin is granted anything) in a window whose label matches one of the patterns.
struct CommandGrant {
  enum class Context { Local };

  Context context = Context::Local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// URL patterns where "*" stands for any run of characters, itself included.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Permissions {
  PermissionTable own;
  // Command name to its one grant; a command without an entry is refused.
  std::map<std::string, CommandGrant, std::less<>> grants;
  UrlScope opener_scope;
};

// The built-in permissions: the program's own table, one permission for each of its
// commands (`own_commands`, the names of its command table, in any order; the table holds
// them in ascending order), and the window "main" granted those, the shell's default sets
// of its core components and the opener's default set.
Permissions build_permissions(std::span<const std::string_view> own_commands);

// Whether a call may run: its name has a grant, it comes from the application's own pages
// and its window matches one of the grant's window patterns. The error is the text the
// page's call is rejected with.
Status check_command(const Permissions& permissions, const CommandCall& call);

// Whether the opener may open the URL: it matches an allow pattern and no deny pattern.
Status check_opener_url(const UrlScope& scope, std::string_view url);

// A whole-text match of a pattern in which "*" stands for any run of characters.
bool matches_pattern(std::string_view pattern, std::string_view text);

}  // namespace dovrel::shell
