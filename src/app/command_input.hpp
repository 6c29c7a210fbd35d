#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/node.hpp"
#include "pairing/manager.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "printers/types.hpp"
#include "queue/manager.hpp"
#include "shell/command_call.hpp"

namespace dovrel::app {

// The shared objects that the settings commands take, registered by the set-up sequence
// after the dispatcher is installed. A value still empty was never registered: a command
// that needs it fails. Written and read on the main thread only; a task command gets a
// copy when it is started.
struct SharedValues {
  std::shared_ptr<pairing::PairingManager> store;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<printers::StatusManager> status_manager;
  std::shared_ptr<queue::QueueManager> queue;
};

// What one command call takes, in the command's order: its shared values first, then its
// arguments, key by key from the call's JSON object (keys it does not ask for are ignored;
// of a key given twice the last counts). The first value that cannot be taken becomes the
// call's error and every later request is skipped and answered with an empty value, so a
// command takes everything it needs and then checks `failure` once before it runs.
class CommandInput {
 public:
  // Keeps references to `args` and nothing else: both must outlive the input.
  CommandInput(std::string_view command, const SharedValues& values,
               const shell::CommandArgs& args);
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  // The shared values, under the names the commands give their parameters.
  std::shared_ptr<pairing::PairingManager> store();           // "store"
  std::shared_ptr<printers::PrinterRegistry> registry();      // "registry"
  std::shared_ptr<printers::StatusManager> status_manager();  // "statusManager"
  std::shared_ptr<queue::QueueManager> queue();               // "queue"

  // A JSON string, present and not null.
  std::string text(std::string_view key);
  // Absent or null: none; else a JSON string.
  std::optional<std::string> optional_text(std::string_view key);
  // Absent or null: none; else a JSON integer from 0 to 4294967295.
  std::optional<std::uint32_t> optional_u32(std::string_view key);
  // A JSON integer that fits 64 signed bits.
  std::int64_t i64(std::string_view key);
  // A printer target as printers.json holds it.
  printers::PrinterTarget printer_target(std::string_view key);

  // The error text of the first value that could not be taken.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  template <class T>
  std::shared_ptr<T> shared(const std::shared_ptr<T>& value, std::string_view parameter);

  // The key's value (nullptr when absent), or nothing after a failure.
  std::optional<const json::Node*> lookup(std::string_view key);

  template <class T, class Read>
  T read(std::string_view key, bool required, Read&& read_value);

  void fail_key(std::string_view key, std::string_view reason);

  std::string command_;
  SharedValues values_;
  const shell::CommandArgs& args_;
  std::optional<json::Node> document_;  // parsed on the first argument read
  std::optional<std::string> failure_;
};

}  // namespace dovrel::app
