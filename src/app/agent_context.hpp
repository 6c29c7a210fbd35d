#pragma once

#include <memory>

#include "pairing/manager.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "queue/manager.hpp"
#include "queue/worker.hpp"

namespace dovrel::app {

// What the background tasks share, built once at set-up and never changed afterwards.
// Held by std::shared_ptr; each task gets its own reference.
struct AgentContext {
  std::shared_ptr<pairing::PairingManager> pairing;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<printers::StatusManager> status;
  std::shared_ptr<queue::QueueManager> queue;
  queue::StatusBroadcast::Sender broadcast;
};

}  // namespace dovrel::app
