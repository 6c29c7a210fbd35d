#pragma once

// The signals that ask a program to stop: SIGTERM (kill, a service manager), SIGINT (Ctrl-C)
// and SIGHUP (the terminal went away). Taken, they no longer end the process where they land;
// a thread of the program's own waits for them and decides what to do.

#include <string>

namespace dovrel {

// From now on the stop signals are noted by a handler and handed to wait_for_stop_signal,
// one at a time. A signal that the process was started with ignored (nohup) stays ignored.
// False when they cannot be taken; they then end the process as before. Call it once.
bool take_stop_signals();

// Waits for the next stop signal taken; its number.
int wait_for_stop_signal();

// Ends the process as the signal's default action does.
[[noreturn]] void end_by_signal(int signal);

// "SIGTERM", "SIGINT" or "SIGHUP"; the number as text for any other signal.
std::string stop_signal_name(int signal);

}  // namespace dovrel
