/*
 * Strict record readers over a parsed Node tree. match_record maps an array or an object onto the
 * declared fields and returns pointers into the caller's tree, which must outlive the result. The
 * read_ helpers then turn each value into a C++ value. Every error is built by error_at from the
 * value's end position, and describe names the offending value in the text.
 */
#include "json/read.hpp"

#include <fmt/format.h>

namespace dovrel::json {

std::string error_at(const Node& node, std::string_view problem) {
  // It uses node.end, so an error about an array or object points just after its closing bracket.
  return fmt::format("{} at line {} column {}", problem, node.end.line, node.end.column);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Int:
      return fmt::format("integer `{}`", node.int_value);
    case Node::Kind::UInt:
      return fmt::format("integer `{}`", node.uint_value);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", node.text);
    case Node::Kind::String:
      // The string is shown as stored, without escaping quotes inside it.
      return fmt::format("string \"{}\"", node.text);
    case Node::Kind::Array:
      return "a sequence";
    case Node::Kind::Object:
      return "a map";
  }
  // Reached only for a kind value outside the enumerators, since the switch covers each of them.
  return "a value";
}

namespace {

std::string invalid_type(const Node& node, std::string_view expected) {
  return error_at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

std::size_t required_count(std::span<const FieldSpec> fields) {
  // Only optional fields at the end may be left out of an array.
  std::size_t count = fields.size();
  // Example: {a, b optional, c optional} gives 1, but {a optional, b} gives 2, since only a
  // trailing run counts.
  while (count > 0 && fields[count - 1].optional)
    --count;
  return count;
}

}  // namespace

Result<std::vector<const Node*>> match_record(const Node& value, std::span<const FieldSpec> fields,
                                              std::string_view expected, ArrayForm form) {
  // Every field starts as nullptr; an optional field that is never matched stays so.
  std::vector<const Node*> found(fields.size(), nullptr);
  if (value.is_array()) {
    // Example: with three fields, the last one optional, TrailingOptional accepts 2 or 3 elements
    // while Exact demands 3.
    const std::size_t least = form == ArrayForm::Exact ? fields.size() : required_count(fields);
    const std::size_t n = value.items.size();
    if (n < least || n > fields.size()) {
      return fail(error_at(value, fmt::format("invalid length {}, expected {} with {} elements", n,
                                              expected, fields.size())));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Node& item = value.items[i];
      // A null element may stand only for an optional field, and it yields nullptr just like an
      // omitted one.
      if (item.is_null() && !fields[i].optional) {
        return fail(invalid_type(item, fmt::format("a value for `{}`", fields[i].key)));
      }
      found[i] = item.is_null() ? nullptr : &item;
    }
    return found;
  }
  if (!value.is_object())
    return fail(invalid_type(value, expected));

  std::vector<bool> seen(fields.size(), false);
  // Each member is matched by a linear search over the fields; members whose key is not declared
  // match nothing and are ignored.
  for (const auto& [key, member] : value.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key)
        continue;
      // Duplicates can be caught only because Node keeps every member, repeated keys included; the
      // error points at the second occurrence.
      if (seen[i])
        return fail(error_at(member, fmt::format("duplicate field `{}`", key)));
      seen[i] = true;
      // A null optional member counts as seen but leaves nullptr.
      if (member.is_null()) {
        if (!fields[i].optional) {
          return fail(invalid_type(member, fmt::format("a value for `{}`", key)));
        }
      } else {
        found[i] = &member;
      }
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) {
      // Only the first missing field, in field order, is reported, at the record's own position.
      return fail(error_at(value, fmt::format("missing field `{}`", fields[i].key)));
    }
  }
  return found;
}

Result<std::string> read_string(const Node& node) {
  if (!node.is_string())
    return fail(invalid_type(node, "a string"));
  return node.text;
}

Result<std::optional<std::string>> read_optional_string(const Node* node) {
  // Both an absent field (nullptr from match_record) and an explicit null read as empty.
  if (node == nullptr || node->is_null())
    return std::optional<std::string>();
  return std::optional<std::string>(DOVREL_TRY(read_string(*node)));
}

Result<bool> read_bool(const Node& node) {
  if (node.kind != Node::Kind::Bool)
    return fail(invalid_type(node, "a boolean"));
  return node.boolean;
}

Result<std::int64_t> read_integer(const Node& node, std::int64_t min, std::int64_t max,
                                  std::string_view expected) {
  // Only Int nodes can succeed; a number written as 1.0 or 1e3 is a Float and is refused as an
  // invalid type.
  if (node.kind == Node::Kind::Int) {
    if (node.int_value < min || node.int_value > max) {
      return fail(error_at(
          node, fmt::format("invalid value: integer `{}`, expected {}", node.int_value, expected)));
    }
    return node.int_value;
  }
  if (node.kind == Node::Kind::UInt) {
    // A UInt lies above INT64_MAX and so above any max, so it is always out of range.
    return fail(error_at(
        node, fmt::format("invalid value: integer `{}`, expected {}", node.uint_value, expected)));
  }
  return fail(invalid_type(node, expected));
}

}  // namespace dovrel::json
