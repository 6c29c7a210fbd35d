#include "shell/gtk/x_display.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <unistd.h>

#include <atomic>

namespace dovrel::shell::gtk {

#ifdef GDK_WINDOWING_X11
namespace {

std::atomic<XConnectionLost> lost_handler{nullptr};

// Xlib's handler of a fatal I/O error on a connection. If it returned, Xlib would end the
// process with exit(), running the exit handlers of libraries whose display is gone.
int on_io_error(Display* display) {
  if (const XConnectionLost lost = lost_handler.load())
    lost(display != nullptr ? DisplayString(display) : "");
  ::_exit(1);
}

}  // namespace
#endif

bool take_over_x_connection_loss(XConnectionLost lost) {
#ifdef GDK_WINDOWING_X11
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    return false;
  lost_handler.store(lost);
  // GDK set its own when it opened the display: it ends the process at once, with exit code 1
  // and not a word.
  XSetIOErrorHandler(on_io_error);
  return true;
#else
  (void)lost;
  return false;
#endif
}

}  // namespace dovrel::shell::gtk
