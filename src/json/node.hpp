#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The agent uses three JSON types, each for one job:
// - json::Node (this file, made by json::parse): every document read from outside (files,
//   WebSocket frames, command arguments, the update manifest), for the strict readers of
//   read.hpp, which must see duplicate keys and say where a value stood.
// - nlohmann::json: what the WebSocket server sends; its objects write their keys in
//   ascending byte order, whatever order they were set in.
// - nlohmann::ordered_json: the settings commands' results and every record the agent
//   stores or encodes (printers.json, the paired devices, the pairing QR payload), whose
//   keys come out in the order the record declares them.

namespace dovrel::json {

// Where a value was found in its document, 1-based, as a person counts in an editor.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// One parsed JSON value. Unlike a plain DOM it keeps every object member in document
// order, duplicates included, and the place each value ended in the text, so that strict
// readers can refuse a key given twice and say where a problem lies.
struct Node {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  Position position;  // just after the value's first token
  Position end;       // just after the value's last token (the closing bracket of a container)

  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int: every integer that fits 64 signed bits
  std::uint64_t uint_value = 0;  // Kind::UInt: integers above the signed range
  double float_value = 0;        // Kind::Float: numbers with fraction, exponent or overflow
  std::string text;              // Kind::String: the value; Kind::Float: the number as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

}  // namespace dovrel::json
