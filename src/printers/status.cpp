/*
 * Tracks how reachable each registered printer is. Each probe builds a transport for the entry's
 * target, and status_from_probe turns its result into Online or Offline. StatusManager keeps the
 * last result for each printer id. check_all_printers runs a whole pass inside the status write
 * lock and takes registry snapshots within it. check_printer_now probes one printer with no lock
 * held and takes the lock only to store the result. Readers call stored, status_of or their async
 * forms, and a printer that has never been probed reads as Unknown.
 */
#include "printers/status.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_set>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "printers/transport.hpp"

namespace dovrel::printers {

namespace {

PrinterStatus probe_target(const PrinterTarget& target) {
  auto transport = transport_for(target);
  return status_from_probe(transport->probe());
}

// The map is keyed by std::string, so the id is copied into one for find. The status is returned
// as a copy, which stays valid after the caller's lock is released.
std::optional<PrinterStatus> lookup(const StatusManager::Map& statuses, std::string_view id) {
  const auto found = statuses.find(std::string(id));
  if (found == statuses.end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace

// Unknown, and any other value outside the three cases, falls through to the shared "unknown"
// return.
std::string_view state_word(PrinterStatus::State state) {
  switch (state) {
    case PrinterStatus::State::Online:
      return "online";
    case PrinterStatus::State::Offline:
      return "offline";
    case PrinterStatus::State::Unknown:
      break;
  }
  return "unknown";
}

PrinterStatus status_from_probe(Status probed) {
  if (!probed) {
    // `probed` is taken by value, so its error text can be moved into the reason.
    return PrinterStatus::offline(std::move(probed.error()));
  }
  return PrinterStatus::online();
}

// Reasons are compared exactly, so Offline "connection timed out" after Offline "connection
// refused" counts as a change, while the same state with the same reason does not.
bool status_changed(const std::optional<PrinterStatus>& previous, const PrinterStatus& now) {
  return !previous || *previous != now;
}

nlohmann::json status_to_json(const PrinterStatus& status) {
  nlohmann::json json = nlohmann::json::object();
  json["state"] = state_word(status.state);
  // Only Offline carries a reason, so an online or unknown status is written as just {"state":
  // ...}.
  if (status.state == PrinterStatus::State::Offline) {
    json["reason"] = status.reason;
  }
  return json;
}

nlohmann::ordered_json status_to_command_json(const PrinterStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["state"] = state_word(status.state);
  if (status.state == PrinterStatus::State::Offline) {
    json["reason"] = status.reason;
  }
  return json;
}

std::string status_log_text(const PrinterStatus& status) {
  switch (status.state) {
    case PrinterStatus::State::Online:
      return "Online";
    case PrinterStatus::State::Offline:
      return fmt::format("Offline {{ reason: {} }}", debug_quote(status.reason));
    case PrinterStatus::State::Unknown:
      break;
  }
  return "Unknown";
}

std::string status_log_text(const std::optional<PrinterStatus>& status) {
  if (!status) {
    return "None";
  }
  return fmt::format("Some({})", status_log_text(*status));
}

std::optional<PrinterStatus> StatusManager::stored(std::string_view printer_id) const {
  std::shared_lock lock(mutex_);
  return lookup(statuses_, printer_id);
}

boost::asio::awaitable<std::optional<PrinterStatus>> StatusManager::stored_async(
    std::string printer_id) const {
  auto locking = mutex_.lock_shared_async();
  co_await std::move(locking);
  // The shared lock has already been acquired by the await, so adopt_lock hands it to the guard,
  // which releases it when the coroutine returns.
  std::shared_lock lock(mutex_, std::adopt_lock);
  co_return lookup(statuses_, printer_id);
}

PrinterStatus status_of(const StatusManager& statuses, std::string_view printer_id) {
  return statuses.stored(printer_id).value_or(PrinterStatus::unknown());
}

boost::asio::awaitable<PrinterStatus> status_of_async(const StatusManager& statuses,
                                                      std::string printer_id) {
  auto looking_up = statuses.stored_async(std::move(printer_id));
  std::optional<PrinterStatus> stored = co_await std::move(looking_up);
  co_return stored.value_or(PrinterStatus::unknown());
}

std::vector<StatusChange> check_all_printers(const PrinterRegistry& registry,
                                             StatusManager& statuses) {
  // Every probe in the pass runs under this write lock, so stored() blocks its thread until the
  // pass ends and stored_async suspends only its task.
  return statuses.modify([&](StatusManager::Map& map) {
    std::unordered_set<std::string> registered;
    for (PrinterEntry& entry : registry.snapshot()) {
      registered.insert(std::move(entry.id));
    }
    // Statuses of ids missing from the first snapshot are dropped. For example, a map holding "a"
    // and "b" with only "a" registered loses "b".
    std::erase_if(map, [&](const auto& item) { return !registered.contains(item.first); });

    // A second snapshot, as the registry may have changed meanwhile; its entries are
    // probed even when the first one did not list them.
    std::vector<StatusChange> changes;
    for (PrinterEntry& entry : registry.snapshot()) {
      PrinterStatus now = probe_target(entry.target);
      const std::optional<PrinterStatus> previous = lookup(map, entry.id);
      if (status_changed(previous, now)) {
        logging::info(
            kStatusLogTarget, "printer status changed",
            {logging::display("id", entry.id), logging::display("role", entry.role),
             logging::display("label", entry.label), logging::text("kind", kind_of(entry.target)),
             logging::display("previous", status_log_text(previous)),
             logging::display("new_status", status_log_text(now))});
        // entry.id is copied here rather than moved because it is still needed as the map key
        // below.
        changes.push_back(StatusChange{entry.id, std::move(entry.role), std::move(entry.label),
                                       std::move(entry.target), now});
      }
      // The status is stored even when it has not changed.
      map.insert_or_assign(std::move(entry.id), std::move(now));
    }
    return changes;
  });
}

Result<PrinterStatus> check_printer_now(const PrinterRegistry& registry, StatusManager& statuses,
                                        std::string_view printer_id) {
  const std::optional<PrinterEntry> entry = registry.find(printer_id);
  if (!entry) {
    return fail("Unknown printer");
  }
  // The registry mutex has already been released by find, and no lock is held during the probe. If
  // the printer is removed in the meantime, its status is still stored, and the next
  // check_all_printers pass erases it.
  PrinterStatus now = probe_target(entry->target);
  statuses.modify([&](StatusManager::Map& map) {
    const std::optional<PrinterStatus> previous = lookup(map, entry->id);
    if (status_changed(previous, now)) {
      logging::info(kStatusLogTarget, "printer status changed (on-demand check)",
                    {logging::display("id", entry->id), logging::display("role", entry->role),
                     logging::display("previous", status_log_text(previous)),
                     logging::display("new_status", status_log_text(now))});
    }
    // `entry` is const and `now` is still returned after this, so both are copied into the map.
    map.insert_or_assign(entry->id, now);
  });
  return now;
}

}  // namespace dovrel::printers
