#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "json/node.hpp"
#include "shell/command_call.hpp"

namespace dovrel::shell {

// Reads the arguments of one command call key by key from the call's JSON object (keys not
// asked for are ignored; of a key given twice the last counts, as in the page's own
// JSON.parse). The first value that cannot be taken becomes the call's error, in the words
// every command uses ("invalid args `{key}` for command `{command}`: {reason}"); every later
// read is skipped and gives an empty value, so a command takes everything it needs and then
// checks `failure` once.
class CallArguments {
 public:
  // Keeps a reference to `args`, which must outlive the reader.
  CallArguments(std::string_view command, const CommandArgs& args);
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  // A JSON string, present and not null.
  std::string text(std::string_view key);
  // Absent or null: none; else a JSON string.
  std::optional<std::string> optional_text(std::string_view key);
  // Absent or null: none; else a JSON integer from 0 to 4294967295.
  std::optional<std::uint32_t> optional_u32(std::string_view key);
  // A JSON integer that fits 64 signed bits.
  std::int64_t i64(std::string_view key);
  // A value present and not null, read by `read_value` (json::Node -> Result<T>).
  template <class T, class Read>
  T required(std::string_view key, Read&& read_value) {
    return read<T>(key, true, std::forward<Read>(read_value));
  }

  // Makes `error` the call's error, unless it has one already.
  void fail_with(std::string error);
  const std::string& command() const { return command_; }
  // The error text of the first value that could not be taken.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // The key's value (nullptr when absent), or nothing after a failure.
  std::optional<const json::Node*> lookup(std::string_view key);

  template <class T, class Read>
  T read(std::string_view key, bool required, Read&& read_value) {
    const std::optional<const json::Node*> found = lookup(key);
    if (!found)
      return T{};
    if (*found == nullptr) {
      if (required)
        fail_key(key, missing_key_reason(key));
      return T{};
    }
    Result<T> value = std::forward<Read>(read_value)(**found);
    if (!value) {
      fail_key(key, value.error());
      return T{};
    }
    return std::move(*value);
  }

  std::string missing_key_reason(std::string_view key) const;
  void fail_key(std::string_view key, std::string_view reason);

  std::string command_;
  const CommandArgs& args_;
  std::optional<json::Node> document_;  // parsed on the first read
  std::optional<std::string> failure_;
};

}  // namespace dovrel::shell
