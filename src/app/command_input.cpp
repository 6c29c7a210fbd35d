#include "app/command_input.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "json/parse.hpp"
#include "json/read.hpp"

namespace dovrel::app {

namespace {
// The arguments object counts as the first level; deeper nesting is refused rather than
// risked on the parser's and the tree's recursion.
constexpr std::size_t kMaxNesting = 128;
}  // namespace

CommandInput::CommandInput(std::string_view command, const SharedValues& values,
                           const shell::CommandArgs& args)
    : command_(command), values_(values), args_(args) {}

template <class T>
std::shared_ptr<T> CommandInput::shared(const std::shared_ptr<T>& value,
                                        std::string_view parameter) {
  if (failure_)
    return nullptr;
  if (!value) {
    failure_ =
        fmt::format("shared value `{}` for command `{}` was never registered", parameter, command_);
  }
  return value;
}

std::shared_ptr<pairing::PairingManager> CommandInput::store() {
  return shared(values_.store, "store");
}

std::shared_ptr<printers::PrinterRegistry> CommandInput::registry() {
  return shared(values_.registry, "registry");
}

std::shared_ptr<printers::StatusManager> CommandInput::status_manager() {
  return shared(values_.status_manager, "statusManager");
}

std::shared_ptr<queue::QueueManager> CommandInput::queue() {
  return shared(values_.queue, "queue");
}

void CommandInput::fail_key(std::string_view key, std::string_view reason) {
  failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::optional<const json::Node*> CommandInput::lookup(std::string_view key) {
  if (failure_)
    return std::nullopt;
  if (std::holds_alternative<std::vector<std::uint8_t>>(args_)) {
    fail_key(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key));
    return std::nullopt;
  }
  if (!document_) {
    auto parsed = json::parse(std::get<std::string>(args_), {.max_depth = kMaxNesting});
    if (!parsed) {
      fail_key(key, parsed.error());
      return std::nullopt;
    }
    document_ = std::move(*parsed);
  }
  // Anything but an object holds no keys; of a key given twice the last counts, as in the
  // page's own JSON.parse.
  const json::Node* found = nullptr;
  for (const auto& [name, value] : document_->members) {
    if (name == key)
      found = &value;
  }
  return found;
}

template <class T, class Read>
T CommandInput::read(std::string_view key, bool required, Read&& read_value) {
  const std::optional<const json::Node*> found = lookup(key);
  if (!found)
    return T{};
  if (*found == nullptr) {
    if (required)
      fail_key(key, fmt::format("command {} missing required key {}", command_, key));
    return T{};
  }
  Result<T> value = std::forward<Read>(read_value)(**found);
  if (!value) {
    fail_key(key, value.error());
    return T{};
  }
  return std::move(*value);
}

std::string CommandInput::text(std::string_view key) {
  return read<std::string>(key, true, json::read_string);
}

std::optional<std::string> CommandInput::optional_text(std::string_view key) {
  return read<std::optional<std::string>>(
      key, false, [](const json::Node& node) { return json::read_optional_string(&node); });
}

std::optional<std::uint32_t> CommandInput::optional_u32(std::string_view key) {
  return read<std::optional<std::uint32_t>>(
      key, false, [](const json::Node& node) -> Result<std::optional<std::uint32_t>> {
        if (node.is_null())
          return std::nullopt;
        return json::read_int<std::uint32_t>(node, "u32");
      });
}

std::int64_t CommandInput::i64(std::string_view key) {
  return read<std::int64_t>(
      key, true, [](const json::Node& node) { return json::read_int<std::int64_t>(node, "i64"); });
}

printers::PrinterTarget CommandInput::printer_target(std::string_view key) {
  return read<printers::PrinterTarget>(key, true, printers::read_target);
}

}  // namespace dovrel::app
