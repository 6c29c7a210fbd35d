#include "app/shell_handlers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "app/log_target.hpp"
#include "app/update_checks.hpp"
#include "core/fatal.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "shell/app_config.hpp"
#include "shell/single_instance.hpp"

namespace dovrel::app {

std::shared_ptr<shell::Window> main_window(shell::App& app) {
  return app.window(shell::kMainWindowLabel);
}

void show_main_window(shell::App& app) {
  if (auto window = main_window(app)) {
    (void)window->show();
    (void)window->focus();
  }
}

Status build_tray(shell::App& app, TrayContext tray) {
  shell::TrayOptions options;
  options.menu = {{std::string(kShowItem), "Show Settings", true},
                  {std::string(kCheckUpdatesItem), "Check for Updates", true},
                  {std::string(kQuitItem), "Quit Dovrel Print Agent", true}};
  const auto& icon = app.default_window_icon();
  if (!icon)
    fatal("the application has no default window icon for the tray");
  options.icon = *icon;
  options.tooltip = std::string(kTrayTooltip);
  options.on_menu_event = [tray = std::move(tray)](shell::App& app, const std::string& id) {
    on_tray_menu_event(app, id, tray);
  };
  return app.build_tray(std::move(options));
}

void on_tray_menu_event(shell::App& app, std::string_view item_id, const TrayContext& tray) {
  if (item_id == kShowItem) {
    show_main_window(app);
  } else if (item_id == kCheckUpdatesItem) {
    tray.runtime->spawn(tray_update_check(tray.update, tray.update_in_flight));
  } else if (item_id == kQuitItem) {
    end_agent(app, "quit requested from tray menu");
  }
}

// A start during an end waits for it to finish and then becomes the agent.
static_assert(shell::kReachTimeout >= 2 * kEndLogFlush);

namespace {

void end_with(shell::App& app, logging::Level level, std::string_view message,
              std::initializer_list<logging::Field> fields, int code) {
  // First, so that no start is handed over to an agent that is going.
  if (!app.begin_exit())
    return;
  logging::emit(level, kLibLogTarget, message, fields);
  // The writer is asynchronous: the line must be on disk before the process ends.
  logging::flush_installed_logger(kEndLogFlush);
  app.exit(code);
}

}  // namespace

void end_agent(shell::App& app, std::string_view message,
               std::initializer_list<logging::Field> fields) {
  end_with(app, logging::Level::Info, message, fields, 0);
}

void end_for_lost_display(shell::App& app, std::string_view display) {
  // Before logging has begun, the terminal is the only place that can tell why.
  if (!logging::logger_installed())
    fmt::print(stderr, "{}: {} (display {})\n", app.context().config.product_name, kDisplayLost,
               display);
  end_with(app, logging::Level::Error, kDisplayLost, {logging::display("display", display)},
           kDisplayLostExitCode);
}

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() == shell::WindowEvent::Kind::CloseRequested) {
    event.prevent_close();
    (void)window.hide();
  }
}

void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  logging::info(kLibLogTarget, "second instance launch detected \u2014 focusing existing agent");
  show_main_window(app);
}

}  // namespace dovrel::app
