/*
 * Runs the shell on GTK and WebKitGTK. AppBuilder::build settles the single-instance claim and
 * plugin flags, opens the display through init_gtk and hands everything to a GtkApp. GtkApp::run
 * posts window creation and the setup hook onto the GTK main loop and then runs it; launches
 * handed over before setup ends are queued and replayed afterwards. Each WebWindow serves pages
 * through the application's URI scheme, refuses navigation outside it, and turns bridge messages
 * into CommandCalls routed through route_command with a reply_once that posts the answer back to
 * the main thread. Ending the process goes through the end gate, so only one end happens.
 */
#include "shell/gtk/gtk_app.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/base64.hpp"
#include "core/fatal.hpp"
#include "shell/gtk/present.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/x_display.hpp"
#include "shell/page_scripts.hpp"

namespace dovrel::shell::gtk {

namespace {

// The application that a lost display is handed to: the one that exists.
std::atomic<GtkApp*> display_owner{nullptr};

// Where a lost display goes when nothing of the application's own takes it.
void tell_terminal_display_lost(std::string_view display) {
  // g_get_prgname gives null when no program name was set; an empty name is printed then.
  const char* name = g_get_prgname();
  fmt::print(stderr, "{}: display connection lost (display {})\n", name != nullptr ? name : "",
             display);
}

// A registered GtkApp's display_lost never returns, since it either exits or waits for the end
// under way, so the terminal line and exit code 1 below are reached only when no application is
// registered.
[[noreturn]] void on_display_lost(const char* display) {
  if (GtkApp* app = display_owner.load())
    app->display_lost(display);
  tell_terminal_display_lost(display);
  end_process(1);
}

// Every page of the application lives under this prefix; nothing else may be shown.
std::string app_prefix() {
  // The trailing slash means a URI must lie under the origin, not merely start with the same text.
  return std::string(kAppOrigin) + "/";
}

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(app_prefix());
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  // The pixel buffer must hold exactly width times height RGBA bytes: a 16 by 16 icon needs 1024.
  // Widening to size_t before multiplying keeps the product from wrapping in the narrower type.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return nullptr;
  // The pixbuf gets a copy: the icon may go before the window does.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // 8 bits per sample with alpha, and a rowstride of width times 4 because the rows are packed.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  // The pixbuf holds its own reference to the bytes, so this one is dropped.
  g_bytes_unref(bytes);
  return pixbuf;
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const AppContext& context = static_cast<GtkApp*>(data)->context();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Starts as the failure, so a URI outside the application's prefix is refused without consulting
  // the page set.
  Result<ServedPage> page = fail(fmt::format("{} is not a page of this application", uri));
  if (is_app_uri(uri))
    page = serve_page(context.pages, webkit_uri_scheme_request_get_path(request));
  if (!page) {
    // A foreign URI and a page that serve_page cannot produce both end as a not-found error.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The size is read before the move, since page->bytes is empty afterwards.
  const gsize size = page->bytes.size();
  // The vector moves to the heap and its free function deletes it when GBytes lets go, so the
  // page's bytes are not copied again.
  auto* owned = new std::vector<std::uint8_t>(std::move(page->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  // Once a response has headers its own content type is ignored: the type goes in with them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  // Each page gets the configured policy with the hashes of all pages and of its own key appended
  // to "script-src".
  const std::string policy =
      policy_text_for_page(context.config.content_policy, context.script_hashes, page->key);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Headers are set by hand here, so the status is set explicitly as well.
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A text property of a script message object; nothing when it is absent or not a text.
std::optional<std::string> text_property(JSCValue* object, const char* name) {
  // jsc_value_object_get_property returns a new reference, which is released below whether or not
  // the value was a string.
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (value != nullptr && jsc_value_is_string(value)) {
    gchar* chars = jsc_value_to_string(value);
    // The returned string is newly allocated, so it is copied and then freed.
    text = chars;
    g_free(chars);
  }
  if (value != nullptr)
    g_object_unref(value);
  return text;
}

}  // namespace

// One configured window: a GtkWindow holding the WebKitWebView with the application's page.
// It stays in the application's table after it was destroyed, marked so, so that the
// pointers handed to signal handlers stay valid for as long as the application exists.
class WebWindow final : public Window {
 public:
  // Builds the GtkWindow from the config, sets up the content manager (page scripts and bridge
  // only when global_page_interface is on), creates the view in the shared web context, connects
  // the signals with this object as their data, then loads the page and shows it if configured.
  WebWindow(GtkApp& app, const WindowConfig& config, WebKitWebContext* web_context)
      : app_(app), label_(config.label) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    GdkGeometry geometry{};
    int hints = 0;
    // With a limit given on one axis only, the other gets 0 as its minimum or G_MAXSHORT as its
    // maximum, because the hints always carry both axes.
    if (config.min_width || config.min_height) {
      geometry.min_width = static_cast<int>(config.min_width.value_or(0));
      geometry.min_height = static_cast<int>(config.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
      geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0)
      gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                    static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_deletable(window_, config.closable);
    gtk_window_set_keep_above(window_, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
    // Centring wins over a position, and a position is used only when both x and y are given.
    if (config.center)
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    else if (config.x && config.y)
      gtk_window_move(window_, static_cast<int>(*config.x), static_cast<int>(*config.y));
    if (config.maximized)
      gtk_window_maximize(window_);
    if (config.fullscreen)
      gtk_window_fullscreen(window_);
    if (const auto& icon = app.default_window_icon()) {
      // A malformed icon gives null, and the window is left without one; the window takes its own
      // reference, so ours is released.
      if (GdkPixbuf* pixbuf = pixbuf_of(*icon)) {
        gtk_window_set_icon(window_, pixbuf);
        g_object_unref(pixbuf);
      }
    }

    content_ = webkit_user_content_manager_new();
    const AppContext& context = app.context();
    if (context.config.global_page_interface) {
      // The scripts run at document start in the top frame, before any of the page's own scripts.
      for (const auto& source : context.global_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
      }
      const std::string handler(kBridgeHandlerName);
      // Registering with reply makes the page's message wait for an answer through a
      // WebKitScriptMessageReply. The detailed signal name must carry the handler name.
      webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, handler.c_str(), nullptr);
      const std::string signal = "script-message-with-reply-received::" + handler;
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_bridge_message), this);
    }

    // The page is a small settings form: compositing would only cost memory.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content_, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    // Connected before the first load, so even the initial navigation passes through the policy
    // check.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

    // config.url is relative to the application prefix: "index.html" loads app_prefix() +
    // "index.html".
    webkit_web_view_load_uri(view_, (app_prefix() + config.url).c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    // Focus is applied only to a window that is shown.
    if (config.visible) {
      gtk_widget_show(GTK_WIDGET(window_));
      if (config.focus)
        present_window(window_);
    }
  }

  ~WebWindow() override {
    // The content manager may outlive this object inside WebKit: no message may reach it.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }

  const std::string& label() const override { return label_; }

  Status show() override {
    // After destruction the operations return the "was destroyed" error instead of touching the
    // freed widget.
    if (auto alive = check_alive(); !alive)
      return alive;
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }

  Status focus() override {
    if (auto alive = check_alive(); !alive)
      return alive;
    present_window(window_);
    return {};
  }

  Status hide() override {
    if (auto alive = check_alive(); !alive)
      return alive;
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }

  bool is_visible() const override {
    // destroyed_ is checked first, so the pointer of a destroyed widget is never passed to GTK.
    return !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_));
  }

  void on_event(WindowEventListener listener) override {
    listeners_.push_back(std::move(listener));
  }

  bool destroyed() const { return destroyed_; }
  // These give null after destruction, so GtkApp's lookups never hand out a dead widget.
  GtkWindow* gtk_window() const { return destroyed_ ? nullptr : window_; }
  WebKitWebView* web_view() const { return destroyed_ ? nullptr : view_; }

 private:
  Status check_alive() const {
    if (destroyed_)
      return fail(fmt::format("window {} was destroyed", label_));
    return {};
  }

  void emit(WindowEvent& event) {
    // A listener may add listeners; go by index over a table that can grow.
    for (std::size_t i = 0; i < listeners_.size(); ++i)
      listeners_[i](event);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    self->emit(event);
    // TRUE stops GTK from destroying the window; without a refusal the window is destroyed and
    // on_destroy marks it.
    return event.close_prevented() ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Only marks the window; the object stays in the application's table, so the pointers given to
    // signal handlers remain valid.
    self->destroyed_ = true;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::Focused);
    static_cast<WebWindow*>(data)->emit(event);
    // FALSE lets GTK's own focus handling run after the listeners.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::Unfocused);
    static_cast<WebWindow*>(data)->emit(event);
    return FALSE;
  }

  // Any script of a page can reach the bridge, so no page but the application's own may be
  // shown, in the window or in a frame of it; a link elsewhere goes nowhere.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as responses, are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // A new-window request is always refused, even for an application page; a navigation passes
    // only when its URI lies under the application prefix.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        !is_app_uri(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // The reply and the JavaScript context are referenced here because the answer may come after
    // this handler returns; the posted job releases both once it has answered.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    GtkApp* app = &self->app_;
    // The reply is delivered on the main thread, whichever thread answered.
    auto deliver = [app, reply, js](Result<std::string> result) {
      // Posting moves the answer to the main thread, since WebKit objects may be used only there;
      // the GtkApp pointer stays valid because the application lives until the process ends.
      app->post([reply, js, result = std::move(result)] {
        if (result) {
          JSCValue* text = jsc_value_new_string(js, result->c_str());
          webkit_script_message_reply_return_value(reply, text);
          g_object_unref(text);
        } else {
          webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };

    std::optional<std::string> name;
    if (jsc_value_is_object(message))
      name = text_property(message, "name");
    // Made before the message is checked, so even a malformed message gets exactly one reply; with
    // no name the command is named as empty text.
    CommandReply once = reply_once(name.value_or(""), std::move(deliver));
    if (!name) {
      once(fail("a command call needs a command name"));
      return TRUE;
    }
    CommandCall call;
    call.window_label = self->label_;
    // Decided from the view's current URI, not from anything the message says.
    call.from_app_pages = is_app_uri(webkit_web_view_get_uri(self->view_));
    call.name = *name;
    // When both "bytes" and "json" are present, the bytes win; text that is not strict base64
    // fails the call.
    if (auto encoded = text_property(message, "bytes")) {
      auto bytes = base64_decode_strict(*encoded);
      if (!bytes) {
        once(fail(fmt::format("the bytes of the call of {} are not base64", *name)));
        return TRUE;
      }
      call.args = std::move(*bytes);
    } else if (auto json = text_property(message, "json")) {
      call.args = std::move(*json);
    } else {
      once(fail(fmt::format("the call of {} carries no arguments", *name)));
      return TRUE;
    }
    app->handle_call(call, once);
    // TRUE tells WebKit the reply will be answered, here or later through the posted job.
    return TRUE;
  }

  GtkApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<WindowEventListener> listeners_;
  bool destroyed_ = false;
};

Status init_gtk() {
  // gtk_init_check returns false when no display can be opened; the loss handler is installed only
  // once there is a connection.
  if (!gtk_init_check(nullptr, nullptr))
    return fail("cannot open the display");
  take_over_x_connection_loss(on_display_lost);
  return {};
}

GtkApp::GtkApp(GtkAppParts parts) : parts_(std::move(parts)) {
  static std::once_flag named;
  // Process-wide names are set once, even if several GtkApps are constructed.
  std::call_once(named, [this] {
    g_set_prgname(parts_.context.config.product_name.c_str());
    g_set_application_name(std::string(kWindowTitle).c_str());
  });
  // Nothing of the page is kept on disk: the settings it shows all live in the agent.
  web_context_ = webkit_web_context_new_ephemeral();
  const std::string scheme(kAppScheme);
  // serve_request gets this object as its data, with no destroy notify, so the context must not
  // serve after the app is gone; the destructor releases the context last.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), serve_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure context, so that the page has the asynchronous clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  hooks_.opener_enabled = parts_.opener;
  hooks_.open_url = [](const std::string& url) -> Status {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      // GLib sets the error on failure; its message is copied into the text before the error is
      // freed.
      std::string text = fmt::format("cannot open {}: {}", url, error->message);
      g_error_free(error);
      return fail(text);
    }
    return {};
  };
  hooks_.inner_size = [this](std::string_view label) -> std::optional<std::pair<int, int>> {
    // Null for an unknown or destroyed label, which the router answers with "window {} not found".
    GtkWindow* window = gtk_window(label);
    if (window == nullptr)
      return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return std::pair{width, height};
  };
  // The destructor clears this only if it still points at this object.
  display_owner.store(this);
}

GtkApp::~GtkApp() {
  GtkApp* self = this;
  // The compare-exchange leaves a registration made by another GtkApp in place.
  display_owner.compare_exchange_strong(self, nullptr);
  clean_up();
  for (auto& [label, window] : windows_) {
    // Only windows still alive are destroyed; a destroyed one gives null here.
    if (GtkWindow* gtk = window->gtk_window())
      gtk_widget_destroy(GTK_WIDGET(gtk));
  }
  windows_.clear();
  if (web_context_ != nullptr)
    g_object_unref(web_context_);
}

void GtkApp::post(std::function<void()> work) {
  // The work goes to the heap; the destroy notify frees it after its single run (G_SOURCE_REMOVE)
  // or when the source is removed without running.
  auto* job = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

WebWindow* GtkApp::find_window(std::string_view label) const {
  const auto it = windows_.find(label);
  // Destroyed windows stay in windows_, but they look absent to every lookup.
  if (it == windows_.end() || it->second->destroyed())
    return nullptr;
  return it->second.get();
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) {
  if (find_window(label) == nullptr)
    return nullptr;
  // The second lookup returns the stored shared owner, so the caller shares the window with the
  // table.
  return windows_.find(label)->second;
}

GtkWindow* GtkApp::gtk_window(std::string_view label) const {
  const WebWindow* window = find_window(label);
  return window == nullptr ? nullptr : window->gtk_window();
}

WebKitWebView* GtkApp::web_view(std::string_view label) const {
  const WebWindow* window = find_window(label);
  return window == nullptr ? nullptr : window->web_view();
}

const std::optional<Icon>& GtkApp::default_window_icon() const {
  return parts_.context.default_window_icon;
}

Status GtkApp::build_tray(TrayOptions options) {
  if (tray_)
    return fail("the tray is built already");
  const std::filesystem::path icon_dir =
      single_instance_dir() /
      fmt::format("{}-{}-tray", parts_.context.config.identifier, ::getuid());
  auto tray = Tray::build(*this, std::move(options), parts_.context.config.identifier, icon_dir);
  if (!tray)
    return fail(tray.error());
  // The tray is stored under the mutex because exit reads it from any thread.
  std::lock_guard lock(tray_mutex_);
  tray_ = std::move(*tray);
  return {};
}

const nlohmann::json& GtkApp::plugin_settings(std::string_view name) const {
  // The updater's settings are hidden unless the updater plugin was added, even when the
  // configuration has a section for it.
  if (name == "updater" && !parts_.updater)
    return no_settings_;
  const auto& plugins = parts_.context.config.plugins;
  const auto it = plugins.find(name);
  // Unknown names return the shared no_settings_ value rather than a temporary, so the reference
  // stays valid.
  return it == plugins.end() ? no_settings_ : it->second;
}

void GtkApp::clean_up() {
  tray_.reset();
  parts_.instance.reset();
}

bool GtkApp::begin_exit() {
  if (!end_gate_.begin())
    return false;
  if (parts_.instance)
    parts_.instance->stop_answering();
  return true;
}

void GtkApp::exit(int code) {
  // The result is ignored: exit ends the process even when the end was begun elsewhere.
  begin_exit();
  // Only the files this run made are removed. Nothing is torn down: the lock, the port and
  // the tray go with the process, all at once, so that no later start finds the lock free
  // while this one still holds the port.
  std::lock_guard lock(tray_mutex_);
  // Under the same mutex as build_tray, so the tray cannot change while its icon file is removed.
  if (tray_)
    ::unlink(tray_->icon_file().c_str());
  if (parts_.instance)
    ::unlink(parts_.instance->socket_path().c_str());
  end_process(code);
}

void GtkApp::display_lost(const std::string& display) {
  // The hook runs first and may end the process itself; if it returns, the end gate decides what
  // follows.
  if (parts_.on_display_lost)
    parts_.on_display_lost(*this, display);
  // The terminal line is printed only when there is no hook, and exit(1) ends the process from
  // this thread.
  if (begin_exit()) {
    if (!parts_.on_display_lost)
      tell_terminal_display_lost(display);
    exit(1);
  }
  // The end under way ends the process. Returning would have Xlib end it at once, and
  // anything else would use a display that is gone: this thread waits for that end.
  for (;;)
    ::pause();
}

void GtkApp::listen_for_second_instances() {
  if (!parts_.instance)
    return;
  parts_.instance->listen([this](Launch launch) {
    // The listener may be called off the main thread; posting moves each launch to the main
    // thread, where set_up_ is read and written.
    post([this, launch = std::move(launch)]() mutable {
      // Launches that arrive before setup has finished are queued, so none reach the callback
      // before the application is ready.
      if (!set_up_) {
        early_launches_.push_back(std::move(launch));
        return;
      }
      if (parts_.on_second_instance)
        parts_.on_second_instance(*this, launch.args, launch.cwd);
    });
  });
}

void GtkApp::hand_over_second_instances() {
  // Set before the replay; both run on the main thread, so every launch is either queued and
  // replayed or handed over directly, never both.
  set_up_ = true;
  // The exchange empties the queue while it is being replayed.
  for (const Launch& launch : std::exchange(early_launches_, {})) {
    if (parts_.on_second_instance)
      parts_.on_second_instance(*this, launch.args, launch.cwd);
  }
}

Status GtkApp::open_windows() {
  for (const auto& config : parts_.context.config.windows) {
    // Only windows marked for creation are built here.
    if (!config.create)
      continue;
    if (windows_.contains(config.label))
      return fail(fmt::format("a window labelled {} exists already", config.label));
    windows_.emplace(config.label, std::make_shared<WebWindow>(*this, config, web_context_));
  }
  return {};
}

Status GtkApp::run_setup() {
  if (!parts_.setup)
    return {};
  return parts_.setup(*this);
}

void GtkApp::handle_call(const CommandCall& call, const CommandReply& reply) {
  route_command(parts_.context.permissions, parts_.command_handler, hooks_, call, reply);
}

void GtkApp::run() {
  listen_for_second_instances();
  // Posted so that the windows and the setup hook run once the loop is running, after the events
  // already queued.
  post([this] {
    Status ready = open_windows();
    if (ready)
      ready = run_setup();
    if (!ready)
      fatal(fmt::format("Failed to setup app: {}", ready.error()));
    hand_over_second_instances();
  });
  gtk_main();
  // Nothing of ours leaves the loop; should it end anyway, the process ends with it.
  end_process(0);
}

}  // namespace dovrel::shell::gtk

namespace dovrel::shell {

struct AppBuilder::Parts {
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  DisplayLostHook display_lost;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::command_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_display_lost(DisplayLostHook hook) {
  parts_->display_lost = std::move(hook);
  return *this;
}

Result<std::unique_ptr<Application>> AppBuilder::build(AppContext context) {
  gtk::GtkAppParts parts;
  // Plugins are settled in the order they were added, and a later single-instance plugin repeats
  // the claim.
  for (auto& plugin : parts_->plugins) {
    if (auto* single = std::get_if<SingleInstancePlugin>(&plugin)) {
      SingleInstanceOptions options;
      options.dir = single_instance_dir();
      // Claimed before the display is opened, so a start that only hands over never needs a
      // display.
      auto claim = claim_single_instance(context.config.identifier, this_process_launch(), options);
      if (!claim)
        return fail(claim.error());
      if (const auto* handed = std::get_if<HandedOver>(&*claim)) {
        // Whoever started it at a terminal learns why it ended at once.
        const std::string& name = context.config.product_name;
        // The running agent's process id is printed when the claim reported one.
        if (handed->agent_pid)
          fmt::print(stderr, "{}: handed over to the running agent (process {})\n", name,
                     *handed->agent_pid);
        else
          fmt::print(stderr, "{}: handed over to the running agent\n", name);
        // Flushes every stream, so the message is out before the process ends with code 0.
        std::fflush(nullptr);
        std::exit(0);
      }
      // This process is now the running instance and will answer later starts.
      parts.instance = std::move(std::get<std::unique_ptr<PrimaryInstance>>(*claim));
      parts.on_second_instance = std::move(single->on_second_instance);
    } else if (std::holds_alternative<OpenerPlugin>(plugin)) {
      parts.opener = true;
    } else if (std::holds_alternative<UpdaterPlugin>(plugin)) {
      parts.updater = true;
    }
  }
  // The display is opened only after the plugins are settled; failure returns an error rather than
  // ending the process.
  if (auto display = gtk::init_gtk(); !display)
    return fail(display.error());
  parts.context = std::move(context);
  parts.setup = std::move(parts_->setup);
  parts.command_handler = std::move(parts_->handler);
  parts.on_display_lost = std::move(parts_->display_lost);
  // The builder's hooks have been moved out, so a second build runs without them.
  return std::unique_ptr<Application>(std::make_unique<gtk::GtkApp>(std::move(parts)));
}

}  // namespace dovrel::shell
