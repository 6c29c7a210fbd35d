// The shell with the built-in page, the main window and the tray, wired the way the agent
// wires it, for a look at it and for the tests that drive it from outside as a desktop
// would. It prints one line for each thing that happens to it.

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/framework.hpp"

namespace {

using namespace dovrel;
using namespace dovrel::shell;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

void show_main(App& app) {
  if (auto main = app.window("main")) {
    (void)main->show();
    (void)main->focus();
  }
}

void on_menu(App& app, const std::string& id) {
  say("menu " + id);
  if (id == "show")
    show_main(app);
  else if (id == "quit")
    app.exit(0);
}

Status setup(App& app) {
  if (auto main = app.window("main")) {
    main->on_event([main](WindowEvent& event) {
      if (event.kind() != WindowEvent::Kind::CloseRequested)
        return;
      event.prevent_close();
      (void)main->hide();
      say("hidden");
    });
    show_main(app);
  }
  TrayOptions tray;
  tray.icon = *app.default_window_icon();
  tray.menu = {{"show", "Show Settings", true},
               {"check_updates", "Check for Updates", true},
               {"quit", "Quit Dovrel Print Agent", true}};
  tray.tooltip = "Dovrel Print Agent — starting up";
  tray.on_menu_event = on_menu;
  if (auto built = app.build_tray(std::move(tray)); !built)
    return built;
  say("setup");
  // For the tests: an exit asked for from a thread other than the main one.
  if (const char* code = std::getenv("DOVREL_SHELL_DEMO_EXIT_FROM_THREAD"))
    std::thread([&app, exit_code = std::atoi(code)] { app.exit(exit_code); }).detach();
  return {};
}

bool handle(const std::string& name, const CommandArgs&, CommandReply reply) {
  say("command " + name);
  if (name == "list_printers") {
    reply(R"([{"id":"demo","role":"receipt","label":"Front counter"}])");
    return true;
  }
  return false;
}

}  // namespace

int main() {
  AppBuilder builder;
  builder
      .plugin(SingleInstancePlugin{
          [](App& app, const std::vector<std::string>& args, const std::string& cwd) {
            say(nlohmann::json{{"second_instance", args}, {"cwd", cwd}}.dump());
            show_main(app);
          }})
      .plugin(OpenerPlugin{})
      .plugin(UpdaterPlugin{})
      .setup(setup)
      .command_handler(handle);
  auto app = builder.build(build_app_context(embedded_page_set(), embedded_script_hashes(),
                                             dovrel::app::command_names()));
  if (!app) {
    std::cerr << "error while running the shell demo: " << app.error() << std::endl;
    return 1;
  }
  (*app)->run();
}
