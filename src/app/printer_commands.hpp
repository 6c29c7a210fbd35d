#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "printers/types.hpp"
#include "queue/manager.hpp"

namespace dovrel::app {

// A printer as the settings window sees it: its entry and its current status.
struct PrinterView {
  std::string id;
  std::string role;
  std::string label;
  printers::PrinterTarget target;
  printers::PrinterStatus status;
  bool operator==(const PrinterView&) const = default;
};

// Written directly: "id", "role", "label", "target", "status" (the command form).
nlohmann::ordered_json printer_view_to_json(const PrinterView& view);
// A JSON array of the views, in the order given.
nlohmann::ordered_json printer_views_to_json(const std::vector<PrinterView>& views);

// The bodies of the settings window's printer commands. They sit above both the registry
// and the queue, since a change of the printers starts or stops workers. Each change is saved to
// printers.json at once; a failed save returns its error but keeps the change in memory
// (and skips the worker sync). They block on the file and the locks: the settings window
// runs them on its printers' lane, off its event loop.

// Registers a new printer under a fresh id; the role must not be taken exactly.
Result<PrinterView> add_printer(printers::PrinterRegistry& registry,
                                const printers::StatusManager& statuses, queue::QueueManager& queue,
                                std::string role, std::string label,
                                printers::PrinterTarget target);
// Replaces the label and target of the first entry with this id.
Result<PrinterView> update_printer(printers::PrinterRegistry& registry,
                                   const printers::StatusManager& statuses, std::string_view id,
                                   std::string label, printers::PrinterTarget target);
// Removes every entry with this id.
Status remove_printer(printers::PrinterRegistry& registry, queue::QueueManager& queue,
                      std::string_view id);
// Every printer in registry order with its status.
std::vector<PrinterView> list_printers(const printers::PrinterRegistry& registry,
                                       const printers::StatusManager& statuses);

}  // namespace dovrel::app
