// Apart from the rest of the shell: the X11 headers define macros (Status, None, ...) that
// clash with ordinary names.
#include "shell/gtk/present.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace dovrel::shell::gtk {

void present_window(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window))
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk_window));
  else
    gtk_window_present(window);
}

}  // namespace dovrel::shell::gtk
