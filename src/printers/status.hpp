#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "printers/registry.hpp"
#include "printers/types.hpp"
#include "runtime/awaitable_shared_mutex.hpp"

namespace dovrel::printers {

inline constexpr std::string_view kStatusLogTarget = "dovrel_print_agent_lib::printers::status";

// A printer's reachability as its last probe found it. Unknown is never stored: it is
// what a lookup reports for a printer that has not been probed yet.
struct PrinterStatus {
  enum class State { Online, Offline, Unknown };

  State state = State::Unknown;
  std::string reason;  // the probe's reason; empty unless Offline

  static PrinterStatus online() { return {State::Online, {}}; }
  static PrinterStatus offline(std::string reason) { return {State::Offline, std::move(reason)}; }
  static PrinterStatus unknown() { return {State::Unknown, {}}; }

  bool operator==(const PrinterStatus&) const = default;
};

// "online", "offline" or "unknown".
std::string_view state_word(PrinterStatus::State state);

// Online when the probe found nothing wrong, else Offline with its reason.
PrinterStatus status_from_probe(Status probed);

// Whether `now` is news after `previous`: no earlier status, another state, or another
// offline reason (compared byte for byte).
bool status_changed(const std::optional<PrinterStatus>& previous, const PrinterStatus& now);

// The WebSocket form: a plain json object, so "reason" comes out before "state".
nlohmann::json status_to_json(const PrinterStatus& status);
// The settings-command form, written directly: "state" first, then "reason" when offline.
nlohmann::ordered_json status_to_command_json(const PrinterStatus& status);

// The log field texts: `Online`, `Unknown`, `Offline { reason: "..." }`; and for an
// optional status `None` or `Some(...)`.
std::string status_log_text(const PrinterStatus& status);
std::string status_log_text(const std::optional<PrinterStatus>& status);

// The last known status of every probed printer, by printer id. Shared by the status pass,
// the on-demand check, the settings commands and the WebSocket printer list.
class StatusManager {
 public:
  using Map = std::unordered_map<std::string, PrinterStatus>;

  // A copy of the stored status, under the read lock.
  std::optional<PrinterStatus> stored(std::string_view printer_id) const;
  // The same for a task: while a pass holds the write lock, only the task waits, not the
  // thread it runs on.
  boost::asio::awaitable<std::optional<PrinterStatus>> stored_async(std::string printer_id) const;

  // Runs `change` on the map with the write lock held for the whole of it.
  template <class Change>
  auto modify(Change&& change) {
    std::unique_lock lock(mutex_);
    return std::forward<Change>(change)(statuses_);
  }

 private:
  mutable runtime::AwaitableSharedMutex mutex_;
  Map statuses_;
};

// One printer whose status a pass found changed: its entry's fields and the new status.
struct StatusChange {
  std::string id;
  std::string role;
  std::string label;
  PrinterTarget target;
  PrinterStatus status;
  bool operator==(const StatusChange&) const = default;
};

// The stored status, or Unknown.
PrinterStatus status_of(const StatusManager& statuses, std::string_view printer_id);
// The same for a task, which waits for a status pass under way without blocking its thread.
boost::asio::awaitable<PrinterStatus> status_of_async(const StatusManager& statuses,
                                                      std::string printer_id);

// One status pass: drops the statuses of printers no longer registered, probes every
// registered printer in registry order and stores what it finds; returns the changes.
// Blocking (a probe can take seconds); holds the status write lock throughout, taking the
// registry's mutex inside it.
std::vector<StatusChange> check_all_printers(const PrinterRegistry& registry,
                                             StatusManager& statuses);

// Probes one printer at once (without holding the status lock while probing), stores and
// returns its status; "Unknown printer" when the id is not registered. Blocking.
Result<PrinterStatus> check_printer_now(const PrinterRegistry& registry, StatusManager& statuses,
                                        std::string_view printer_id);

}  // namespace dovrel::printers
