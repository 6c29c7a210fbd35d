#include "json/parse.hpp"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

namespace dovrel::json {

namespace {

// A character iterator that counts how far the parser has read, so that the SAX events
// below can tell where in the text they happen; the parser itself does not say.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view text, const std::size_t* consumed, std::size_t max_depth)
      : text_(text), consumed_(consumed), max_depth_(max_depth) {}

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::Bool;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) {
    Node node;
    node.kind = Node::Kind::Int;
    node.int_value = value;
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) {
    Node node;
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
      node.kind = Node::Kind::Int;
      node.int_value = static_cast<std::int64_t>(value);
    } else {
      node.kind = Node::Kind::UInt;
      node.uint_value = value;
    }
    return add(std::move(node));
  }
  bool number_float(number_float_t value, const string_t& written) {
    Node node;
    node.kind = Node::Kind::Float;
    node.float_value = value;
    node.text = written;
    return add(std::move(node));
  }
  bool string(string_t& value) {
    Node node;
    node.kind = Node::Kind::String;
    node.text = std::move(value);
    return add(std::move(node));
  }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(string_t& name) {
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // The library's text already names line and column; drop its exception-id prefix.
    std::string_view what = ex.what();
    if (const auto end = what.find("] "); what.starts_with("[json.exception") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Result<Node> finish(bool parsed) {
    if (!parsed || !error_.empty()) {
      return fail(error_.empty() ? fmt::format("invalid JSON at {}", where(here())) : error_);
    }
    return std::move(root_);
  }

 private:
  Position here() {
    // Advance the line count over what was read since the last event.
    const std::size_t until = std::min(*consumed_, text_.size());
    for (; scanned_ < until; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{line_, until - line_start_ + 1};
  }

  static std::string where(Position p) {
    return fmt::format("line {} column {}", p.line, p.column);
  }

  bool add(Node node) {
    node.position = node.end = here();
    if (stack_.empty()) {
      root_ = std::move(node);
      return true;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::Object) {
      parent.members.emplace_back(std::move(pending_key_), std::move(node));
    } else {
      parent.items.push_back(std::move(node));
    }
    return true;
  }

  bool open(Node::Kind kind) {
    if (max_depth_ != 0 && stack_.size() + 1 > max_depth_) {
      error_ = fmt::format("recursion limit exceeded at {}", where(here()));
      return false;
    }
    Node node;
    node.kind = kind;
    node.position = here();
    Node* slot = nullptr;
    if (stack_.empty()) {
      root_ = std::move(node);
      slot = &root_;
    } else if (Node& parent = *stack_.back(); parent.kind == Node::Kind::Object) {
      parent.members.emplace_back(std::move(pending_key_), std::move(node));
      slot = &parent.members.back().second;
    } else {
      parent.items.push_back(std::move(node));
      slot = &parent.items.back();
    }
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    stack_.back()->end = here();
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::size_t max_depth_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  Node root_;
  // Pointers into the tree stay valid: a container's children are only appended to while
  // it is the innermost open one, and an open container is never moved.
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::string error_;
};

// The library's lexer takes a NUL byte for the end of the input and skips a UTF-8 byte
// order mark at the start; JSON text allows neither (only blanks may surround the value,
// and a raw NUL is valid nowhere), so both are refused before or after it runs.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string stray_byte_error(std::string_view text, std::size_t offset, std::string_view what) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("parse error at line {}, column {}: syntax error while parsing value - {}",
                     line, offset - line_start + 1, what);
}

}  // namespace

Result<Node> parse(std::string_view text, ParseOptions options) {
  if (text.starts_with(kByteOrderMark)) {
    return fail(stray_byte_error(text, 0, "invalid literal; a byte order mark is not JSON"));
  }
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed, options.max_depth);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  const bool parsed =
      nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  auto document = builder.finish(parsed);
  // A raw NUL cannot stand inside a valid value, so after a successful parse one can only
  // follow the value, where the lexer stopped reading.
  if (const auto nul = text.find('\0'); document && nul != std::string_view::npos) {
    return fail(stray_byte_error(text, nul, "invalid literal; expected end of input"));
  }
  return document;
}

}  // namespace dovrel::json
