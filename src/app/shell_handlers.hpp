#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/framework.hpp"
#include "updater/run.hpp"

namespace dovrel::app {

inline constexpr std::string_view kTrayTooltip = "Dovrel Print Agent \u2014 starting up";
inline constexpr std::string_view kShowItem = "show";
inline constexpr std::string_view kCheckUpdatesItem = "check_updates";
inline constexpr std::string_view kQuitItem = "quit";

// The window labelled "main", or nothing when there is none.
std::shared_ptr<shell::Window> main_window(shell::App& app);

// What the tray's menu handler holds: the runtime its update checks run on, the update
// component's handle and its own reference to the flag that lets one update run at a time.
struct TrayContext {
  runtime::Runtime* runtime = nullptr;
  updater::AppHandle update;
  std::shared_ptr<updater::UpdateInFlight> update_in_flight;
};

// Builds the tray: the default window icon, the three items, the tooltip, the menu handler.
// Stops the program when the configuration has no default window icon.
Status build_tray(shell::App& app, TrayContext tray);

// Ends the agent as Quit does, from any thread: no later start is handed over to it from
// here on; then `message` is logged at INFO, the log flushed (for kEndLogFlush at most) and
// the process ended with exit code 0. Returns at once when an end is under way already,
// which then ends the process.
void end_agent(shell::App& app, std::string_view message,
               std::initializer_list<logging::Field> fields = {});

inline constexpr std::string_view kDisplayLost = "display connection lost \u2014 ending the agent";
inline constexpr int kDisplayLostExitCode = 1;

// The connection to the display `display` is gone: ends the agent as end_agent does, with
// kDisplayLost logged at ERROR and exit code kDisplayLostExitCode. Returns at once when an
// end is under way already; that end's line and exit code stand.
void end_for_lost_display(shell::App& app, std::string_view display);

// A click on a tray menu item, by the item's id; ids not in the menu are ignored.
void on_tray_menu_event(shell::App& app, std::string_view item_id, const TrayContext& tray);

// Close-to-tray: a close request of the main window hides it instead.
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);

// Another start of the program handed over: shows and focuses the window. The arguments and
// the working directory are not used.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Shows the main window and gives it the focus, when it exists; errors are ignored.
void show_main_window(shell::App& app);

}  // namespace dovrel::app
