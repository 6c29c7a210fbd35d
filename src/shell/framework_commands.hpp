#pragma once

// The commands that the shell itself offers to pages, beside the program's own. Each is
// named "shell.<component>.<operation>".

#include <span>
#include <string_view>

namespace dovrel::shell::framework_commands {

// The opener: a URL in the desktop's default handler, a file shown in its folder.
inline constexpr std::string_view kOpenUrl = "shell.opener.open_url";
inline constexpr std::string_view kRevealInFolder = "shell.opener.reveal_in_folder";

// The calling window's inner size in logical pixels: {"width":..,"height":..}.
inline constexpr std::string_view kWindowInnerSize = "shell.window.inner_size";

// The commands of one component's default set.
struct ComponentSet {
  std::string_view component;
  std::span<const std::string_view> commands;
};

// The default sets of the core components (application information, events, images, menus,
// paths, resources, tray, webview and window queries), in that order.
std::span<const ComponentSet> core_default_sets();

// The opener's default set: open a URL, reveal a file.
std::span<const std::string_view> opener_default_set();

// The update component's commands. Its table declares them; no window is granted any.
std::span<const std::string_view> updater_commands();

// The window and webview commands that create, close, move, resize, show or hide something.
// Their tables declare them; no window is granted any.
std::span<const std::string_view> window_changing_commands();

}  // namespace dovrel::shell::framework_commands
