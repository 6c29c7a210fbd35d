#pragma once

typedef struct _GtkWindow GtkWindow;

namespace dovrel::shell::gtk {

// Shows the window, raises it and gives it the focus. A window manager that prevents focus
// stealing honours such a request only when it carries a recent time, which one made for a
// background event (a second start, a tray item) lacks: on X11 it carries the server's time.
void present_window(GtkWindow* window);

}  // namespace dovrel::shell::gtk
