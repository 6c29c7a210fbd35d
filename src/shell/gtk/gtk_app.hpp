#pragma once

// The shell on GTK 3 and WebKitGTK: the application object behind AppBuilder. Its pieces are
// public so that tests can open the windows and call the setup hook without entering the
// event loop for good.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command_router.hpp"
#include "shell/framework.hpp"
#include "shell/single_instance.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace dovrel::shell::gtk {

class WebWindow;
class Tray;

// Opens the display for the calling thread, which becomes the main thread. From then on a
// lost connection to the display goes to the GtkApp that exists, if any (see
// GtkApp::display_lost).
Status init_gtk();

struct GtkAppParts {
  AppContext context;
  std::unique_ptr<PrimaryInstance> instance;  // none without the single-instance plug-in
  SecondInstanceCallback on_second_instance;
  SetupHook setup;
  CommandHandler command_handler;
  DisplayLostHook on_display_lost;
  bool opener = false;
  bool updater = false;
};

class GtkApp final : public Application {
 public:
  // Needs init_gtk first.
  explicit GtkApp(GtkAppParts parts);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  const AppContext& context() const override { return parts_.context; }
  void post(std::function<void()> work) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  const std::optional<Icon>& default_window_icon() const override;
  Status build_tray(TrayOptions options) override;
  const nlohmann::json& plugin_settings(std::string_view name) const override;
  bool begin_exit() override;
  EndGate& end_gate() override { return end_gate_; }
  [[noreturn]] void exit(int code) override;
  [[noreturn]] void run() override;

  // The steps of `run`, one at a time.
  void listen_for_second_instances();
  Status open_windows();
  Status run_setup();
  // From here on a second start is handed to the callback at once; those that came before
  // are handed over now, in the order they came.
  void hand_over_second_instances();

  // The GTK and WebKit objects of a window, for tests; null when there is no such window.
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

  // Routes one call from a window's page (what the bridge does with each message).
  void handle_call(const CommandCall& call, const CommandReply& reply);

  // The connection to the display `display` is gone: hands it to the hook, or without one
  // ends the process with exit code 1. Never returns: once an end is under way elsewhere,
  // the calling thread waits for it, touching nothing of the display.
  [[noreturn]] void display_lost(const std::string& display);

 private:
  WebWindow* find_window(std::string_view label) const;
  void clean_up();

  GtkAppParts parts_;
  ShellCommandHooks hooks_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  // Written on the main thread under the mutex; an exit from another thread reads it there.
  std::mutex tray_mutex_;
  std::unique_ptr<Tray> tray_;
  EndGate end_gate_;
  nlohmann::json no_settings_;
  // Main thread only: a second start that comes before the setup hook has run waits here,
  // since its callback needs the logger and the window that setup provides.
  bool set_up_ = false;
  std::vector<Launch> early_launches_;
};

}  // namespace dovrel::shell::gtk
