#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/manager.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "printers/types.hpp"
#include "queue/manager.hpp"
#include "shell/call_arguments.hpp"
#include "shell/command_call.hpp"
#include "ws_server/agent_context.hpp"

namespace dovrel::app {

// What one command call takes, in the command's order: the agent's shared objects first,
// then its arguments (shell::CallArguments). The first value that cannot be taken becomes
// the call's error and every later request is skipped and answered with an empty value, so
// a command takes everything it needs and then checks `failure` once before it runs.
class CommandInput {
 public:
  // `context` is null before the set-up sequence has registered it; it and `args` must
  // outlive the input.
  CommandInput(std::string_view command, const ws_server::AgentContext* context,
               const shell::CommandArgs& args);
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  // The shared objects, under the names the commands give their parameters.
  std::shared_ptr<pairing::PairingManager> store();           // "store"
  std::shared_ptr<printers::PrinterRegistry> registry();      // "registry"
  std::shared_ptr<printers::StatusManager> status_manager();  // "statusManager"
  std::shared_ptr<queue::QueueManager> queue();               // "queue"

  std::string text(std::string_view key) { return args_.text(key); }
  std::optional<std::string> optional_text(std::string_view key) {
    return args_.optional_text(key);
  }
  std::optional<std::uint32_t> optional_u32(std::string_view key) {
    return args_.optional_u32(key);
  }
  std::int64_t i64(std::string_view key) { return args_.i64(key); }
  // A printer target as printers.json holds it.
  printers::PrinterTarget printer_target(std::string_view key);

  // The error text of the first value that could not be taken.
  const std::optional<std::string>& failure() const { return args_.failure(); }

 private:
  template <class T>
  std::shared_ptr<T> shared(std::shared_ptr<T> ws_server::AgentContext::*member,
                            std::string_view parameter);

  const ws_server::AgentContext* context_;
  shell::CallArguments args_;
};

}  // namespace dovrel::app
