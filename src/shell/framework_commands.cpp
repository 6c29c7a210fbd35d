/*
 * Holds the fixed name tables of the shell's commands as constexpr arrays and hands them out as
 * spans. The arrays have static storage, so the spans stay valid for the whole run and callers may
 * keep them. kCoreDefaults groups the core components' arrays under their component names; the
 * opener, updater and window-changing lists are given out flat. Each array's size is written by
 * hand and must match its entries: more initialisers fail to compile, while fewer would leave
 * empty names at the tail.
 */
#include "shell/framework_commands.hpp"

#include <array>

namespace dovrel::shell::framework_commands {

namespace {

// Application information queries and the registration of listeners.
constexpr std::array<std::string_view, 8> kApp{
    "shell.app.name",         "shell.app.version",
    "shell.app.identifier",   "shell.app.framework_version",
    "shell.app.bundle_type",  "shell.app.supports_multiple_windows",
    "shell.app.add_listener", "shell.app.remove_listener",
};

// Event emission and listening, including emission to a chosen target.
constexpr std::array<std::string_view, 4> kEvent{
    "shell.event.emit",
    "shell.event.emit_to",
    "shell.event.listen",
    "shell.event.unlisten",
};

// Image creation and queries of an image's pixels and size.
constexpr std::array<std::string_view, 5> kImage{
    "shell.image.create", "shell.image.from_bytes", "shell.image.from_path",
    "shell.image.rgba",   "shell.image.size",
};

// Menu building and item edits; this set also holds the commands that change menus and items.
constexpr std::array<std::string_view, 22> kMenu{
    "shell.menu.create",
    "shell.menu.append",
    "shell.menu.prepend",
    "shell.menu.insert",
    "shell.menu.remove",
    "shell.menu.remove_at",
    "shell.menu.items",
    "shell.menu.item",
    "shell.menu.popup",
    "shell.menu.default_menu",
    "shell.menu.use_as_app_menu",
    "shell.menu.use_as_window_menu",
    "shell.menu.use_as_windows_submenu",
    "shell.menu.use_as_help_submenu",
    "shell.menu.item_text",
    "shell.menu.set_item_text",
    "shell.menu.item_enabled",
    "shell.menu.set_item_enabled",
    "shell.menu.set_item_accelerator",
    "shell.menu.item_checked",
    "shell.menu.set_item_checked",
    "shell.menu.set_item_icon",
};

// Path resolution and the text operations on paths.
constexpr std::array<std::string_view, 8> kPath{
    "shell.path.resolve",  "shell.path.resolve_directory", "shell.path.normalize",
    "shell.path.join",     "shell.path.dirname",           "shell.path.extname",
    "shell.path.basename", "shell.path.is_absolute",
};

constexpr std::array<std::string_view, 1> kResources{"shell.resources.close"};

// Tray icon operations, including those that change the tray.
constexpr std::array<std::string_view, 12> kTray{
    "shell.tray.create",
    "shell.tray.find",
    "shell.tray.remove",
    "shell.tray.set_icon",
    "shell.tray.set_menu",
    "shell.tray.set_title",
    "shell.tray.set_tooltip",
    "shell.tray.set_visible",
    "shell.tray.set_icon_is_template",
    "shell.tray.set_menu_on_left_click",
    "shell.tray.set_icon_folder",
    "shell.tray.default_icon",
};

// Webview listing, position and size queries, and the developer tools toggle.
constexpr std::array<std::string_view, 4> kWebview{
    "shell.webview.list",
    "shell.webview.position",
    "shell.webview.size",
    "shell.webview.toggle_devtools",
};

// Window queries only, plus toggle_maximize. kWindowInnerSize is the header's constant, so the
// name granted here is the same one run_shell_command matches.
constexpr std::array<std::string_view, 28> kWindow{
    "shell.window.list",
    "shell.window.label",
    "shell.window.scale_factor",
    "shell.window.inner_position",
    "shell.window.outer_position",
    kWindowInnerSize,
    "shell.window.outer_size",
    "shell.window.is_fullscreen",
    "shell.window.is_minimized",
    "shell.window.is_maximized",
    "shell.window.is_focused",
    "shell.window.is_decorated",
    "shell.window.is_resizable",
    "shell.window.is_maximizable",
    "shell.window.is_minimizable",
    "shell.window.is_closable",
    "shell.window.is_visible",
    "shell.window.is_enabled",
    "shell.window.is_always_on_top",
    "shell.window.has_shadow",
    "shell.window.title",
    "shell.window.theme",
    "shell.window.current_monitor",
    "shell.window.primary_monitor",
    "shell.window.monitor_at_point",
    "shell.window.monitors",
    "shell.window.cursor_position",
    "shell.window.toggle_maximize",
};

// The order here is the order core_default_sets returns. Each entry's span converts from the array
// above it at compile time, so no initialisation order between these tables matters.
constexpr std::array<ComponentSet, 9> kCoreDefaults{{
    {"app", kApp},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
}};

// Built from the header's constants, so the granted open-URL name and the one the router matches
// cannot drift apart.
constexpr std::array<std::string_view, 2> kOpener{kOpenUrl, kRevealInFolder};

constexpr std::array<std::string_view, 4> kUpdater{
    "shell.updater.check",
    "shell.updater.download",
    "shell.updater.install",
    "shell.updater.download_and_install",
};

}  // namespace

// Returns a span over the namespace-scope table; it never dangles.
std::span<const ComponentSet> core_default_sets() {
  return kCoreDefaults;
}
// Only the two opener names; the updater and window-changing lists are separate.
std::span<const std::string_view> opener_default_set() {
  return kOpener;
}
// The window, webview and application commands that change something: declared by their
// components, granted to no window.
constexpr std::array<std::string_view, 14> kWindowChanging{
    "shell.window.create",
    "shell.window.close",
    "shell.window.destroy",
    "shell.window.set_size",
    "shell.window.set_position",
    "shell.window.set_title",
    "shell.window.show",
    "shell.window.hide",
    "shell.webview.create",
    "shell.webview.set_size",
    "shell.webview.set_position",
    "shell.webview.close",
    "shell.app.show",
    "shell.app.hide",
};

// The updater names, given out flat with no component entry.
std::span<const std::string_view> updater_commands() {
  return kUpdater;
}

// Gives out kWindowChanging as one flat span, with no component entry.
std::span<const std::string_view> window_changing_commands() {
  return kWindowChanging;
}

}  // namespace dovrel::shell::framework_commands
