#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.hpp"
#include "json/node.hpp"

namespace dovrel::json {

struct ParseOptions {
  // Arrays and objects nested deeper than this (the outermost counting as 1) are refused;
  // 0 means no limit.
  std::size_t max_depth = 0;
};

// Parses one JSON document: a single value with only white space (space, tab, line feed,
// carriage return) around it. The error text names the problem with line and column.
Result<Node> parse(std::string_view text, ParseOptions options = {});

}  // namespace dovrel::json
