#pragma once

#include <memory>

#include "pairing/manager.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "protocol/status_broadcast.hpp"
#include "queue/manager.hpp"

namespace dovrel::ws_server {

// The agent's shared objects, which the background tasks (the WebSocket server, the start-up
// task and the status loop) and the settings commands take, built once at set-up and never
// changed afterwards. Held by std::shared_ptr; each task gets its own reference.
struct AgentContext {
  std::shared_ptr<pairing::PairingManager> pairing;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<printers::StatusManager> status;
  std::shared_ptr<queue::QueueManager> queue;
  protocol::StatusBroadcast::Sender broadcast;
};

}  // namespace dovrel::ws_server
