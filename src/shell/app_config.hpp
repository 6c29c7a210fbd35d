#pragma once

// The application's built-in configuration and the context the shell runs it from: identity,
// the one window, the page set under its content security policy, the icons, the plug-in
// settings and the command permissions. Built once at start-up, read-only afterwards.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/content_policy.hpp"
#include "shell/icon.hpp"
#include "shell/page_set.hpp"
#include "shell/permissions.hpp"

namespace dovrel::shell {

inline constexpr std::string_view kProductName = "dovrel-print-agent";
inline constexpr std::string_view kAppIdentifier = "com.dovrel.printagent";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Dovrel Print Agent";

// The URI scheme the shell serves the page set from, and the origin of those pages.
inline constexpr std::string_view kAppScheme = "dovrel";
inline constexpr std::string_view kAppOrigin = "dovrel://localhost";

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "1.2.3" as its three numbers; nothing for any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
  std::string label;
  bool create = true;  // opened by the shell before the setup hook runs
  std::string url;     // relative to the page set: "index.html" is served from "/index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;  // none: the window system places the window
  std::optional<double> y;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  ContentPolicy content_policy;
  bool global_page_interface = true;  // inject the global page scripts into every page
  std::vector<std::string> bundle_icons;
  // Plug-in name to its settings.
  std::map<std::string, nlohmann::json, std::less<>> plugins;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;
  PageSet pages;
  ScriptHashes script_hashes;
  // Run at the start of every page of the page set, in order, before the page's own.
  std::vector<std::string> global_scripts;
  Permissions permissions;

  const WindowConfig* window(std::string_view label) const;
};

// The application context over a page set and its script hashes (the built-in ones come from
// embedded_pages.hpp; tests give their own), with the permissions of the program's own
// commands (the names of its command table).
AppContext build_app_context(PageSet pages, ScriptHashes script_hashes,
                             std::span<const std::string_view> own_commands);

}  // namespace dovrel::shell
