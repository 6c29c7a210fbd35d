#pragma once

#include <string_view>

namespace dovrel {

// Ends the process at once for a broken invariant or a start-up step the agent cannot
// run without. Hands the message to the stop notice, if one is set, then writes it to
// standard error; nothing catches it.
[[noreturn]] void fatal(std::string_view message);

// What `fatal` does first, once there is somewhere a person looks for the reason (the
// log). Set it once; it runs at most once per process and must not stop the program.
using StopNotice = void (*)(std::string_view message);
void set_stop_notice(StopNotice notice);

// Ends the process with `code` now: the standard streams are flushed, but no destructor,
// exit handler or thread join runs, so nothing the agent's tasks are busy with (a download,
// a printer that does not answer) can hold the end up or keep its port bound.
[[noreturn]] void end_process(int code);

}  // namespace dovrel
