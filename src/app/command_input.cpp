/*
 * Hands a command its shared objects and arguments and records the first one that cannot be taken
 * as the call's failure. All four shared-object getters go through one template that reads a
 * pointer-to-member of AgentContext, so a null context and an empty member fail alike.
 */
#include "app/command_input.hpp"

#include <fmt/format.h>

namespace dovrel::app {

CommandInput::CommandInput(std::string_view command, const ws_server::AgentContext* context,
                           const shell::CommandArgs& args)
    : context_(context), args_(command, args) {}

template <class T>
std::shared_ptr<T> CommandInput::shared(std::shared_ptr<T> ws_server::AgentContext::*member,
                                        std::string_view parameter) {
  // Once a failure is recorded, later requests return null without recording anything, so only the
  // first error survives.
  if (failure())
    return nullptr;
  // A null context is treated the same as a member that was never set.
  std::shared_ptr<T> value = context_ != nullptr ? context_->*member : nullptr;
  if (!value) {
    // For example, queue() with no context records "shared value `queue` for command `…` was never
    // registered".
    args_.fail_with(fmt::format("shared value `{}` for command `{}` was never registered",
                                parameter, args_.command()));
  }
  return value;
}

std::shared_ptr<pairing::PairingManager> CommandInput::store() {
  return shared(&ws_server::AgentContext::pairing, "store");
}

std::shared_ptr<printers::PrinterRegistry> CommandInput::registry() {
  return shared(&ws_server::AgentContext::registry, "registry");
}

std::shared_ptr<printers::StatusManager> CommandInput::status_manager() {
  return shared(&ws_server::AgentContext::status, "statusManager");
}

std::shared_ptr<queue::QueueManager> CommandInput::queue() {
  return shared(&ws_server::AgentContext::queue, "queue");
}

printers::PrinterTarget CommandInput::printer_target(std::string_view key) {
  return args_.required<printers::PrinterTarget>(key, printers::read_target);
}

}  // namespace dovrel::app
