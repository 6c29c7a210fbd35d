#pragma once

#include <string_view>

namespace dovrel {

// Ends the process at once for a broken invariant or a start-up step the agent cannot
// run without. Writes the message to standard error first; nothing catches it.
[[noreturn]] void fatal(std::string_view message);

}  // namespace dovrel
