#include "shell/gtk/tray.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/os_error.hpp"

namespace dovrel::shell::gtk {

namespace {

namespace fs = std::filesystem;

Status check_menu(const std::vector<MenuItem>& menu) {
  if (menu.empty())
    return fail("a tray menu needs at least one item");
  std::set<std::string> ids;
  for (const auto& item : menu) {
    if (item.id.empty())
      return fail(fmt::format("the tray menu item \"{}\" has no id", item.text));
    if (!ids.insert(item.id).second)
      return fail(fmt::format("the tray menu item id {} is given twice", item.id));
  }
  return {};
}

// A directory of this user's alone: made with mode 0700, or one that already is.
Status own_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), os_error_text(errno)));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0)
    return fail(fmt::format("cannot look at {}: {}", dir.string(), os_error_text(errno)));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
    return fail(fmt::format("{} is not a private directory of this user", dir.string()));
  return {};
}

Status write_icon(const Icon& icon, const fs::path& file) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return fail("the tray icon is not an RGBA image of its size");
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(const_cast<guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  // Written beside its final name and moved there, so that a panel never reads half a file.
  const fs::path partial = file.string() + ".part";
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = fmt::format("cannot write the tray icon: {}", error->message);
    g_error_free(error);
    return fail(text);
  }
  if (::rename(partial.c_str(), file.c_str()) != 0)
    return fail(fmt::format("cannot write the tray icon: {}", os_error_text(errno)));
  return {};
}

}  // namespace

struct Tray::Impl {
  App* app = nullptr;
  TrayOptions options;
  fs::path icon_file;
  // The process's shared session bus connection, held while the indicator lives.
  GDBusConnection* session_bus = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // One per menu item, handed to its "activate" handler.
  std::vector<std::pair<Impl*, std::string>> activations;

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<std::pair<Impl*, std::string>*>(data);
    Impl* tray = activation->first;
    if (tray->options.on_menu_event)
      tray->options.on_menu_event(*tray->app, activation->second);
  }

  ~Impl() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu != nullptr)
      gtk_widget_destroy(menu);
    if (session_bus != nullptr)
      g_object_unref(session_bus);
    if (!icon_file.empty())
      ::unlink(icon_file.c_str());
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

const fs::path& Tray::icon_file() const {
  return impl_->icon_file;
}

Result<std::unique_ptr<Tray>> Tray::build(App& app, TrayOptions options,
                                          std::string_view identifier, const fs::path& icon_dir) {
  if (auto menu = check_menu(options.menu); !menu)
    return fail(menu.error());
  if (auto dir = own_directory(icon_dir); !dir)
    return fail(dir.error());
  const std::string icon_name = fmt::format("{}-tray", identifier);
  const fs::path icon_file = icon_dir / (icon_name + ".png");
  if (auto written = write_icon(options.icon, icon_file); !written)
    return fail(written.error());

  auto impl = std::make_unique<Impl>();
  impl->app = &app;
  impl->icon_file = icon_file;
  impl->options = std::move(options);
  const std::string id(identifier);
  // The indicator asks for the session bus and watches for the panel's watcher at once; when
  // the watcher's answer comes before the bus, it never registers and no panel shows it.
  // With the shared connection made here, its request for the bus is answered first.
  // Without a session bus there is no panel to register with either: the indicator falls
  // back as before.
  impl->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The icon goes by its absolute path, which panels take as the icon's name. (An icon theme
  // path instead makes the indicator's fallback for desktops without a panel read past the
  // end of GTK's search path list.)
  impl->indicator =
      app_indicator_new(id.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl->indicator, impl->options.tooltip.c_str());

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  impl->activations.reserve(impl->options.menu.size());
  for (const auto& item : impl->options.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    impl->activations.emplace_back(impl.get(), item.id);
    g_signal_connect(widget, "activate", G_CALLBACK(Impl::on_activate), &impl->activations.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
  }
  gtk_widget_show_all(impl->menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace dovrel::shell::gtk
