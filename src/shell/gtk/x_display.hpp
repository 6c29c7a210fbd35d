#pragma once

// The X side of the display, apart from the rest of the shell: Xlib's headers define names
// (Status, Bool, None) that the shell's own code uses.

namespace dovrel::shell::gtk {

// Told the display's name when the connection to it is lost; must not return.
using XConnectionLost = void (*)(const char* display);

// Takes over from GDK what happens when the connection to the default display is lost, when
// that display is an X display: Xlib calls `lost` on the thread that found it out. False
// when the display is not an X display (on Wayland GDK ends the process itself).
bool take_over_x_connection_loss(XConnectionLost lost);

}  // namespace dovrel::shell::gtk
