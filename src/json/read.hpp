#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "json/node.hpp"
#include "json/parse.hpp"

namespace dovrel::json {

// Strict readers for records stored or sent as JSON. A record may come as an object
// (declared keys exactly once, in any order; undeclared keys skipped) or as an array of
// its values in field order. Types are strict and null stands only for an optional field
// left out. Every error text ends with the line and column of the value at fault.

struct FieldSpec {
  std::string_view key;
  bool optional = false;
};

enum class ArrayForm {
  Exact,             // the array holds one element per field
  TrailingOptional,  // optional fields at the end may be left out
};

// "<problem> at line L column C", at the value's position.
std::string error_at(const Node& node, std::string_view problem);

// The values of a record's fields, in field order; nullptr for an optional field that is
// missing or null. `expected` names the record in errors ("printer entry").
Result<std::vector<const Node*>> match_record(const Node& value, std::span<const FieldSpec> fields,
                                              std::string_view expected,
                                              ArrayForm form = ArrayForm::Exact);

// "a string", "an integer", "null", ... as used in the errors below.
std::string describe(const Node& node);

Result<std::string> read_string(const Node& node);
Result<std::optional<std::string>> read_optional_string(const Node* node);
Result<bool> read_bool(const Node& node);

// An integer written without fraction or exponent that lies in [min, max].
Result<std::int64_t> read_integer(const Node& node, std::int64_t min, std::int64_t max,
                                  std::string_view expected);

template <class Int>
Result<Int> read_int(const Node& node, std::string_view expected) {
  const auto value =
      read_integer(node, static_cast<std::int64_t>(std::numeric_limits<Int>::min()),
                   static_cast<std::int64_t>(std::numeric_limits<Int>::max()), expected);
  if (!value)
    return fail(value.error());
  return static_cast<Int>(*value);
}

// An array whose every element `read_item` turns into a T; the first bad element fails it.
template <class T, class ReadItem>
Result<std::vector<T>> read_sequence(const Node& node, ReadItem&& read_item) {
  if (!node.is_array()) {
    return fail(error_at(node, "invalid type: " + describe(node) + ", expected a sequence"));
  }
  std::vector<T> items;
  items.reserve(node.items.size());
  for (const Node& item : node.items) {
    items.push_back(DOVREL_TRY(read_item(item)));
  }
  return items;
}

// A whole document that is a record of one list field, {"<key>": [...]} or [[...]].
template <class T, class ReadItem>
Result<std::vector<T>> read_list_document(std::string_view text, std::string_view key,
                                          std::string_view expected, ReadItem&& read_item) {
  const Node document = DOVREL_TRY(parse(text));
  const FieldSpec fields[] = {{key}};
  const auto values = DOVREL_TRY(match_record(document, fields, expected, ArrayForm::Exact));
  return read_sequence<T>(*values[0], std::forward<ReadItem>(read_item));
}

}  // namespace dovrel::json
