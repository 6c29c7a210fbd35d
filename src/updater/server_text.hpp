#pragma once

#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace dovrel::updater {

// A text that the update server chose (a manifest's strings, the package's address, a
// parser's words about them) as an error quotes it: the error ends up in a log line, so it
// is cut the way the log cuts every value from outside.
inline std::string server_text(std::string_view text) {
  return logging::outside_display("", text).rendered;
}

}  // namespace dovrel::updater
