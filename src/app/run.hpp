#pragma once

namespace dovrel::app {

// The agent's entry: builds the application on the desktop shell with its plug-ins, its
// setup hook and the settings window's command handler, then runs the event loop. A second
// start hands over to the running agent and exits 0 while the application is built. Never
// returns.
[[noreturn]] void run();

}  // namespace dovrel::app
