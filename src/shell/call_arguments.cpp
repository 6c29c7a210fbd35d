/*
 * Reads the named arguments of one command call, parsing its JSON text on the first lookup and
 * reusing the parsed document for every later key. The first failure is recorded: a bytes payload,
 * text that does not parse, or a missing or mistyped key. After that, every further lookup yields
 * nothing, so a handler can read all its keys and then check once. Each typed reader passes read
 * its key, whether the key is required, and a conversion from the found node.
 */
#include "shell/call_arguments.hpp"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "json/parse.hpp"
#include "json/read.hpp"

namespace dovrel::shell {

namespace {
// The arguments object counts as the first level; deeper nesting is refused rather than
// risked on the parser's and the tree's recursion.
constexpr std::size_t kMaxNesting = 128;
}  // namespace

CallArguments::CallArguments(std::string_view command, const CommandArgs& args)
    : command_(command), args_(args) {}

// Only the first error is kept; later ones are dropped, so the reported message names the key that
// failed first.
void CallArguments::fail_with(std::string error) {
  if (!failure_)
    failure_ = std::move(error);
}

void CallArguments::fail_key(std::string_view key, std::string_view reason) {
  fail_with(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

std::string CallArguments::missing_key_reason(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

// Yields nullopt once a failure is recorded, a null pointer when the key is absent, and otherwise
// the node. The scan keeps the last match: for {"a":1,"a":2}, key "a" gives 2.
std::optional<const json::Node*> CallArguments::lookup(std::string_view key) {
  if (failure_)
    return std::nullopt;
  if (std::holds_alternative<std::vector<std::uint8_t>>(args_)) {
    fail_key(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key));
    return std::nullopt;
  }
  // The parse runs at most once per call, and only if a key is actually looked up.
  if (!document_) {
    auto parsed = json::parse(std::get<std::string>(args_), {.max_depth = kMaxNesting});
    if (!parsed) {
      fail_key(key, parsed.error());
      return std::nullopt;
    }
    document_ = std::move(*parsed);
  }
  // Anything but an object holds no keys.
  const json::Node* found = nullptr;
  for (const auto& [name, value] : document_->members) {
    if (name == key)
      found = &value;
  }
  return found;
}

std::string CallArguments::text(std::string_view key) {
  return read<std::string>(key, true, json::read_string);
}

std::optional<std::string> CallArguments::optional_text(std::string_view key) {
  return read<std::optional<std::string>>(
      key, false, [](const json::Node& node) { return json::read_optional_string(&node); });
}

std::optional<std::uint32_t> CallArguments::optional_u32(std::string_view key) {
  // A JSON null counts as absent, the same as a missing key; any other value must be an integer
  // that fits in 32 unsigned bits.
  return read<std::optional<std::uint32_t>>(
      key, false, [](const json::Node& node) -> Result<std::optional<std::uint32_t>> {
        if (node.is_null())
          return std::nullopt;
        return json::read_int<std::uint32_t>(node, "u32");
      });
}

// The key is required, and its value must be an integer within the signed 64-bit range.
std::int64_t CallArguments::i64(std::string_view key) {
  return read<std::int64_t>(
      key, true, [](const json::Node& node) { return json::read_int<std::int64_t>(node, "i64"); });
}

}  // namespace dovrel::shell
