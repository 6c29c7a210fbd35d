#include "app/run.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/agent.hpp"
#include "app/commands.hpp"
#include "app/shell_handlers.hpp"
#include "app/update_checks.hpp"
#include "core/fatal.hpp"
#include "core/stop_signals.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "shell/app_config.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/stack_thread.hpp"
#include "updater/https_component.hpp"
#include "updater/install.hpp"
#include "updater/run.hpp"

namespace dovrel::app {

namespace {

// What the setup hook fills in and the command handler and the tray read, on the main
// thread. The runtime is the shell's asynchronous runtime; it lives until the process ends.
struct AgentState {
  // Set once the application is built; read by the thread that takes the stop signals.
  std::atomic<shell::App*> app{nullptr};
  std::unique_ptr<runtime::Runtime> runtime;
  std::shared_ptr<DispatchTargets> dispatch = std::make_shared<DispatchTargets>();
  std::shared_ptr<updater::UpdateInFlight> update_in_flight;
};

// The component when the running executable cannot be found: every run ends with why.
class UnavailableUpdateComponent final : public updater::UpdateComponent {
 public:
  explicit UnavailableUpdateComponent(std::string why) : why_(std::move(why)) {}
  Result<std::unique_ptr<updater::Updater>> make_updater(updater::UpdaterSettings) override {
    return fail(why_);
  }
  Status restart() override { return fail(why_); }

 private:
  std::string why_;
};

std::shared_ptr<updater::UpdateComponent> agent_update_component() {
  auto component = updater::HttpsUpdateComponent::create();
  if (!component)
    return std::make_shared<UnavailableUpdateComponent>(component.error());
  return *component;
}

// The built-in configuration, materialised on a thread of its own with a large stack.
shell::AppContext build_context_on_config_thread() {
  std::optional<shell::AppContext> context;
  auto built = shell::run_on_thread_with_stack(shell::kConfigThreadStack, "app-config", [&] {
    context = shell::build_app_context(shell::embedded_page_set(), shell::embedded_script_hashes(),
                                       command_names());
  });
  if (!built) {
    if (built.error().kind == shell::ThreadRunFailure::Kind::NotStarted)
      fatal("unable to create thread with 8MiB stack");
    std::fprintf(stderr, "dovrel-print-agent: the built-in configuration failed: %s\n",
                 built.error().text.c_str());
    std::exit(101);
  }
  return std::move(*context);
}

// SIGTERM, SIGINT and SIGHUP end the agent as Quit does, answered on a thread of their own so
// that a busy main thread cannot hold them up. Before logging has begun there is nothing to
// tell, and a signal ends the process as it would have if it had not been taken.
void answer_stop_signals(const AgentState& state) {
  for (;;) {
    const int signal = wait_for_stop_signal();
    shell::App* app = state.app.load();
    if (app == nullptr || !logging::logger_installed())
      end_by_signal(signal);
    // Returns when an end is under way already; that one ends the process.
    end_agent(*app, "stop requested by signal",
              {logging::text("signal", stop_signal_name(signal))});
  }
}

// The setup hook: data directory and logging, the shared objects, registered for the
// commands, the tray, the main window's close-to-tray, then the three background tasks. A
// job database that cannot be opened stops the program; a tray that cannot be built is the
// error.
Status setup_app(shell::App& app, AgentState& state) {
  runtime::Runtime& runtime = *state.runtime;
  auto built = build_agent(runtime);
  if (!built)
    fatal(built.error());  // after logging has started: the stop notice logs it
  Agent agent = std::move(*built);

  // The shared values the commands look up, then the flag no command takes.
  state.dispatch->context = agent.context;
  state.update_in_flight = std::make_shared<updater::UpdateInFlight>(false);

  updater::AppHandle update{agent_update_component(), &runtime};
  update.data_dir = agent.data_dir;
  update.end_gate = &app.end_gate();
  DOVREL_TRY(build_tray(app, TrayContext{&runtime, update, state.update_in_flight}));

  if (auto window = main_window(app)) {
    window->on_event([window = window.get()](shell::WindowEvent& event) {
      on_main_window_event(*window, event);
    });
    (void)window->show();
    (void)window->focus();
  }

  AgentTaskOptions tasks;
  tasks.update_check = startup_update_check(update, state.update_in_flight);
  spawn_agent_tasks(runtime, agent, std::move(tasks));
  return {};
}

}  // namespace

void run() {
  // Lives until the process ends: the shell and its tasks use it from every thread.
  static AgentState state;
  if (take_stop_signals())
    std::thread([] { answer_stop_signals(state); }).detach();
  // Children at this point are those of the program an update replaced by this one.
  updater::end_child_processes();

  shell::AppBuilder builder;
  builder.plugin(shell::SingleInstancePlugin{on_second_instance})
      .plugin(shell::OpenerPlugin{})
      .plugin(shell::UpdaterPlugin{})
      .setup([](shell::App& app) { return setup_app(app, state); })
      .command_handler(bind_dispatch_command(state.dispatch))
      .on_display_lost(
          [](shell::App& app, const std::string& display) { end_for_lost_display(app, display); });

  shell::AppContext context = build_context_on_config_thread();
  auto application = builder.build(std::move(context));
  if (!application)
    fatal(fmt::format("error while running dovrel print agent: {}", application.error()));

  // Only the running agent gets here: a second start has handed over and exited.
  state.runtime = std::make_unique<runtime::Runtime>();
  state.dispatch->lanes.emplace(*state.runtime);
  state.app.store(application->get());
  (*application)->run();
  std::abort();  // the event loop never hands back: the process ends through exit
}

}  // namespace dovrel::app
