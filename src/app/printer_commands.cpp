/*
 * Bodies of the settings window's printer commands. Each change runs as a callback inside
 * `registry.modify`, which checks the list, edits it, saves it and logs, then returns the entry.
 * After a successful add or remove, the queue is told to sync its workers. A result is turned into
 * a `PrinterView` by pairing the entry with its status, looked up by id. The JSON writers emit the
 * view's fields in a fixed order.
 */
#include "app/printer_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/uuid.hpp"
#include "logging/log.hpp"

namespace dovrel::app {

using namespace printers;

namespace {

constexpr std::string_view kUnknownPrinter = "Unknown printer";

// The status is looked up while `entry.id` is still intact, before the id is moved into the view.
PrinterView view_of(PrinterEntry entry, const StatusManager& statuses) {
  PrinterStatus status = status_of(statuses, entry.id);
  return PrinterView{std::move(entry.id), std::move(entry.role), std::move(entry.label),
                     std::move(entry.target), std::move(status)};
}

}  // namespace

nlohmann::ordered_json printer_view_to_json(const PrinterView& view) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = view.id;
  json["role"] = view.role;
  json["label"] = view.label;
  json["target"] = target_to_json(view.target);
  json["status"] = status_to_command_json(view.status);
  return json;
}

nlohmann::ordered_json printer_views_to_json(const std::vector<PrinterView>& views) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PrinterView& view : views) {
    list.push_back(printer_view_to_json(view));
  }
  return list;
}

Result<PrinterView> add_printer(PrinterRegistry& registry, const StatusManager& statuses,
                                queue::QueueManager& queue, std::string role, std::string label,
                                PrinterTarget target) {
  // The role check is byte for byte, so "Receipt" and "receipt" can both be registered. An empty
  // list never finds the role taken.
  Result<PrinterEntry> added = registry.modify([&](PrinterList& printers) -> Result<PrinterEntry> {
    const bool taken = std::ranges::any_of(
        printers, [&](const PrinterEntry& entry) { return entry.role == role; });
    if (taken) {
      return fail(fmt::format("role '{}' is already assigned to a printer", role));
    }
    printers.push_back(
        PrinterEntry{new_uuid_v4(), std::move(role), std::move(label), std::move(target)});
    // A copy of the new entry, so it can still be logged and returned after the save.
    PrinterEntry entry = printers.back();
    if (Status saved = registry.save(printers); !saved) {
      return fail(std::move(saved.error()));
    }
    logging::info(kRegistryLogTarget, "printer registered",
                  {logging::display("id", entry.id), logging::display("role", entry.role),
                   logging::text("kind", kind_of(entry.target))});
    return entry;
  });
  // An error from the callback returns here, so `sync_workers` runs only after the entry was added
  // and saved.
  PrinterEntry entry = DOVREL_TRY(std::move(added));
  queue.sync_workers();
  return view_of(std::move(entry), statuses);
}

Result<PrinterView> update_printer(PrinterRegistry& registry, const StatusManager& statuses,
                                   std::string_view id, std::string label, PrinterTarget target) {
  Result<PrinterEntry> updated =
      registry.modify([&](PrinterList& printers) -> Result<PrinterEntry> {
        // Only the first entry with this id is changed; any later duplicates keep their old label
        // and target.
        const auto found = std::ranges::find(printers, id, &PrinterEntry::id);
        if (found == printers.end()) {
          return fail(std::string(kUnknownPrinter));
        }
        found->label = std::move(label);
        found->target = std::move(target);
        PrinterEntry entry = *found;
        if (Status saved = registry.save(printers); !saved) {
          return fail(std::move(saved.error()));
        }
        logging::info(kRegistryLogTarget, "printer updated", {logging::display("id", entry.id)});
        return entry;
      });
  return view_of(DOVREL_TRY(std::move(updated)), statuses);
}

Status remove_printer(PrinterRegistry& registry, queue::QueueManager& queue, std::string_view id) {
  Status removed = registry.modify([&](PrinterList& printers) -> Status {
    // `erase_if` returns how many entries it removed: every duplicate of the id goes, and a count
    // of zero means the id was unknown.
    if (std::erase_if(printers, [&](const PrinterEntry& entry) { return entry.id == id; }) == 0) {
      return fail(std::string(kUnknownPrinter));
    }
    if (Status saved = registry.save(printers); !saved) {
      return saved;
    }
    logging::info(kRegistryLogTarget, "printer removed", {logging::display("id", id)});
    return {};
  });
  if (!removed) {
    return removed;
  }
  // This is reached only after a successful removal and save, so workers are resynced just once
  // the printer is gone.
  queue.sync_workers();
  return {};
}

std::vector<PrinterView> list_printers(const PrinterRegistry& registry,
                                       const StatusManager& statuses) {
  std::vector<PrinterView> views;
  // Entries are moved out of the snapshot, which this loop holds.
  for (PrinterEntry& entry : registry.snapshot()) {
    views.push_back(view_of(std::move(entry), statuses));
  }
  return views;
}

}  // namespace dovrel::app
