#pragma once

#include <string>

namespace dovrel {

// The system's text for an errno value followed by " (os error N)", e.g.
// "Connection refused (os error 111)": how every operating-system failure is reported.
std::string os_error_text(int error_number);

}  // namespace dovrel
