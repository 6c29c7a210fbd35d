#pragma once

#include <expected>
#include <string>

namespace dovrel {

// Every fallible operation returns its value or the human-readable text of what went
// wrong; the text travels unchanged to whoever reports it.
template <class T>
using Result = std::expected<T, std::string>;

// An operation with nothing to return but that can still fail.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace dovrel
