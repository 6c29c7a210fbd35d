#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dovrel::json {

// A record written directly keeps its fields' order: build it as an ordered_json.
// A value built as a map (every WebSocket payload) is a plain nlohmann::json, whose
// object keys always come out in ascending byte order.
//
// Both writers escape only the quotation mark, the backslash and the control characters
// below 0x20 (\b \t \n \f \r short, the others as \u00XX in lower-case hex) and write
// everything else, non-ASCII included, as UTF-8.

std::string write_compact(const nlohmann::ordered_json& value);
std::string write_compact(const nlohmann::json& value);

// Every member and element on a line of its own, two blanks of indentation per level,
// ": " after a key, an empty array or object as [] or {}, no newline at the end.
std::string write_pretty(const nlohmann::ordered_json& value);

// An optional text as a JSON value: the string, or null when absent.
template <class Json = nlohmann::ordered_json>
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace dovrel::json
