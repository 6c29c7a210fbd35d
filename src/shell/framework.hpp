#pragma once

// The desktop shell the application runs on: windows with the built-in pages, the tray, the
// command bridge, one running instance per user, and the main thread's event loop. The
// application programs against these types only; the implementation on GTK and WebKitGTK is
// in shell/gtk and is linked into the executable.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/end_gate.hpp"
#include "core/result.hpp"
#include "shell/app_config.hpp"
#include "shell/command_call.hpp"
#include "shell/icon.hpp"

namespace dovrel::shell {

class App;

// One event of a window, handed to its listeners on the main thread.
class WindowEvent {
 public:
  enum class Kind {
    CloseRequested,  // the user asked to close the window
    Focused,
    Unfocused,
  };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // Refuses a close request: the window stays. Has no effect on other events.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

using WindowEventListener = std::function<void(WindowEvent&)>;

// A window with its page. Use it on the main thread only. A close request that no listener
// refuses destroys the window; its operations fail from then on.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // Shows the window with the page it has (never reloaded).
  virtual Status show() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual Status focus() = 0;
  virtual Status hide() = 0;
  virtual bool is_visible() const = 0;
  // Adds a listener; listeners run in the order added.
  virtual void on_event(WindowEventListener listener) = 0;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// The one tray icon. The shell keeps it until the process ends.
struct TrayOptions {
  Icon icon;
  std::vector<MenuItem> menu;  // in order; no separators, no sub-menus
  // On Linux the indicator protocol has no tooltip: the text becomes the indicator's title,
  // which is what panels show in its place.
  std::string tooltip;
  // Called on the main thread with the clicked item's id.
  std::function<void(App&, const std::string& item_id)> on_menu_event;
};

// The running application. It lives until the process ends, so a reference to it stays
// valid on every thread; `post`, `begin_exit` and `exit` may be called from any thread,
// everything else on the main thread.
class App {
 public:
  virtual ~App() = default;

  virtual const AppContext& context() const = 0;

  // Runs `work` on the main thread, after the events already queued.
  virtual void post(std::function<void()> work) = 0;

  // The window with this label; nothing when there is none.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // The configuration's default window icon, if it has one.
  virtual const std::optional<Icon>& default_window_icon() const = 0;

  // Builds the tray icon with its menu. Fails when the menu is not well formed (an item
  // without an id, an id given twice, no items) or when the icon cannot be prepared; a
  // second tray is refused.
  virtual Status build_tray(TrayOptions options) = 0;

  // The settings of a registered plug-in; null when it is not registered or has none.
  virtual const nlohmann::json& plugin_settings(std::string_view name) const = 0;

  // Begins the end of the process: from here on a later start is no longer handed over to
  // it but waits until this process has gone and becomes the running instance itself. True
  // for the call that began it, false when the end was under way already.
  virtual bool begin_exit() = 0;

  // What `begin_exit` goes through: whatever else would end the process (an update's
  // restart into the new program) takes the same gate, so that only one end happens.
  virtual EndGate& end_gate() = 0;

  // Ends the process with `code` now, on the calling thread (the end is begun if it was not):
  // the shell removes the files this run made and waits for nothing, so that a busy main
  // thread cannot hold the end up.
  [[noreturn]] virtual void exit(int code) = 0;
};

// Called on the main thread of the running application when another start of the program
// hands over its arguments and working directory.
using SecondInstanceCallback =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// Called when the connection to the display is lost (the X server ended or was reset, the
// desktop session logged out), with the display's name, on the thread that found it out
// (mostly the main one); nothing of the display may be used from then on. It ends the
// process, or returns when an end is under way already: that thread then waits for that end.
using DisplayLostHook = std::function<void(App&, const std::string& display)>;

// The setup hook: called once on the main thread when the event loop is ready and the
// configured windows exist. An error stops the program with "Failed to setup app: {}".
using SetupHook = std::function<Status(App&)>;

// Plug-ins, initialised by `build` in the order they were added.
struct SingleInstancePlugin {  // one running instance per user, keyed on the identifier
  SecondInstanceCallback on_second_instance;
};
struct OpenerPlugin {};   // pages may open URLs within the opener's scope
struct UpdaterPlugin {};  // makes plugin_settings("updater") available
using Plugin = std::variant<SingleInstancePlugin, OpenerPlugin, UpdaterPlugin>;

class Application : public App {
 public:
  // Runs the event loop on the calling thread, which becomes the main thread: when the loop
  // is ready it creates the configured windows (visible and focused as configured), then
  // calls the setup hook once. Never returns: the process ends through `exit`, or stops
  // on a failed setup.
  [[noreturn]] virtual void run() = 0;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& plugin(Plugin plugin);
  AppBuilder& setup(SetupHook hook);
  // Takes every call that has passed the permission check before the shell's own commands.
  AppBuilder& command_handler(CommandHandler handler);
  // Without one, a lost display ends the process with exit code 1 and a line on standard
  // error.
  AppBuilder& on_display_lost(DisplayLostHook hook);

  // Initialises the plug-ins in order. With the single-instance plug-in, a start that finds
  // the application already running hands over this process's arguments and working
  // directory and ends the process with exit code 0 here, before anything else happens in
  // it. Fails when the single-instance support cannot be set up or the display cannot be
  // opened.
  Result<std::unique_ptr<Application>> build(AppContext context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace dovrel::shell
