#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "json/node.hpp"
#include "printers/types.hpp"

namespace dovrel::printers {

inline constexpr std::string_view kRegistryLogTarget = "dovrel_print_agent_lib::printers::registry";

// The agent's list of configured printers, shared by every part of the agent and saved as a
// whole to printers.json after every change. Callers get copies, never references into it.
class PrinterRegistry {
 public:
  // `unreadable_copy`: where the file that was found unreadable at load is kept before the
  // first save writes over it; nothing when there was no such file.
  PrinterRegistry(std::filesystem::path path, PrinterList printers,
                  std::optional<std::filesystem::path> unreadable_copy = std::nullopt);

  const std::filesystem::path& path() const { return path_; }

  // A copy of every entry in registry order.
  PrinterList snapshot() const;
  // A copy of the first entry with exactly this id.
  std::optional<PrinterEntry> find(std::string_view id) const;

  // Runs `change` on the list with the registry's mutex held for the whole of it, so that a
  // check, a change, its save and its log line form one step. Take no other lock inside.
  template <class Change>
  auto modify(Change&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<Change>(change)(printers_);
  }

  // Saves the whole list to the registry's file; call it only inside `modify`. Before the
  // first save over a file that was unreadable at load, that file is copied aside, so that
  // one typo in a hand-edited file cannot cost every printer; a copy that cannot be made
  // fails the save and leaves the file as it is.
  Status save(const PrinterList& printers);

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  PrinterList printers_;
  std::optional<std::filesystem::path> unreadable_copy_;  // guarded by mutex_
};

// The registry file in the data directory: printers.json.
std::filesystem::path registry_path(const std::filesystem::path& data_dir);

// Whether a name in the data directory is printers.json or a file made beside it: a copy
// of an unreadable one, or what a save cut short left of its new file.
bool is_registry_file_name(std::string_view name);

// Reads printers.json from the data directory; a missing or unreadable file gives an empty
// registry (and says so in the log). Never fails; never touches the file.
std::shared_ptr<PrinterRegistry> load_registry(const std::filesystem::path& data_dir);

// Writes the whole list to `path` so that the old file stays whole until the new one is
// complete on disk. The error is the operating system's text of the failing step.
Status save_registry(const std::filesystem::path& path, const PrinterList& printers);

// The file's format, both ways.
Result<PrinterList> read_registry_data(std::string_view text);
std::string write_registry_data(const PrinterList& printers);

// A target as stored and as the printer commands take it: an object tagged by "type", or
// an array of the type and the kind's fields.
Result<PrinterTarget> read_target(const json::Node& node);
Result<PrinterEntry> read_entry(const json::Node& node);

// Written directly, in field order: "type" first, then "host" and "port" or "queue_name".
nlohmann::ordered_json target_to_json(const PrinterTarget& target);
nlohmann::ordered_json entry_to_json(const PrinterEntry& entry);

}  // namespace dovrel::printers
