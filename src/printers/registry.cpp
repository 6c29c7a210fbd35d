#include "printers/registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <sstream>

#include "config/data_dir.hpp"
#include "core/clock.hpp"
#include "core/fd_io.hpp"
#include "core/file_write.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"

namespace dovrel::printers {

PrinterRegistry::PrinterRegistry(std::filesystem::path path, PrinterList printers,
                                 std::optional<std::filesystem::path> unreadable_copy)
    : path_(std::move(path)),
      printers_(std::move(printers)),
      unreadable_copy_(std::move(unreadable_copy)) {}

PrinterList PrinterRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return printers_;
}

std::optional<PrinterEntry> PrinterRegistry::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const PrinterEntry& entry : printers_) {
    if (entry.id == id)
      return entry;
  }
  return std::nullopt;
}

// ---- reading ----------------------------------------------------------------------------

namespace {

constexpr std::array<json::FieldSpec, 3> kTcpFields{{{"type"}, {"host"}, {"port"}}};
constexpr std::array<json::FieldSpec, 2> kUsbFields{{{"type"}, {"queue_name"}}};
constexpr std::string_view kTargetName = "internally tagged enum PrinterTarget";

Result<std::string> read_kind(const json::Node& node) {
  auto kind = json::read_string(node);
  if (!kind)
    return kind;
  if (*kind != "tcp" && *kind != "usb") {
    return fail(
        json::error_at(node, fmt::format("unknown variant `{}`, expected `tcp` or `usb`", *kind)));
  }
  return kind;
}

Result<PrinterTarget> build_target(std::string_view kind,
                                   std::span<const json::Node* const> values) {
  // values[0] is the tag; the kind's own fields follow in their order.
  if (kind == "tcp") {
    std::string host = DOVREL_TRY(json::read_string(*values[1]));
    const auto port = DOVREL_TRY(json::read_int<std::uint16_t>(*values[2], "u16"));
    return PrinterTarget{TcpTarget{std::move(host), port}};
  }
  return PrinterTarget{UsbTarget{DOVREL_TRY(json::read_string(*values[1]))}};
}

}  // namespace

Result<PrinterTarget> read_target(const json::Node& node) {
  const json::Node* tag = nullptr;
  if (node.is_array()) {
    if (node.items.empty()) {
      return fail(json::error_at(node, fmt::format("invalid length 0, expected {}", kTargetName)));
    }
    tag = &node.items.front();
  } else if (node.is_object()) {
    for (const auto& [key, value] : node.members) {
      if (key != "type")
        continue;
      if (tag != nullptr)
        return fail(json::error_at(value, "duplicate field `type`"));
      tag = &value;
    }
    if (tag == nullptr)
      return fail(json::error_at(node, "missing field `type`"));
  } else {
    return fail(json::error_at(
        node, fmt::format("invalid type: {}, expected {}", json::describe(node), kTargetName)));
  }
  const std::string kind = DOVREL_TRY(read_kind(*tag));
  const std::span<const json::FieldSpec> fields =
      kind == "tcp" ? std::span<const json::FieldSpec>(kTcpFields)
                    : std::span<const json::FieldSpec>(kUsbFields);
  const auto values = DOVREL_TRY(json::match_record(node, fields, fmt::format("{} variant", kind)));
  return build_target(kind, values);
}

Result<PrinterEntry> read_entry(const json::Node& node) {
  static constexpr std::array<json::FieldSpec, 4> fields{{{"id"}, {"role"}, {"label"}, {"target"}}};
  const auto values = DOVREL_TRY(json::match_record(node, fields, "struct PrinterEntry"));
  PrinterEntry entry;
  for (auto [field, slot] : {std::pair{0, &entry.id}, {1, &entry.role}, {2, &entry.label}}) {
    *slot = DOVREL_TRY(json::read_string(*values[field]));
  }
  entry.target = DOVREL_TRY(read_target(*values[3]));
  return entry;
}

Result<PrinterList> read_registry_data(std::string_view text) {
  return json::read_list_document<PrinterEntry>(text, "printers", "struct RegistryData",
                                                read_entry);
}

// ---- writing ----------------------------------------------------------------------------

nlohmann::ordered_json target_to_json(const PrinterTarget& target) {
  nlohmann::ordered_json out;
  if (const auto* tcp = std::get_if<TcpTarget>(&target)) {
    out["type"] = "tcp";
    out["host"] = tcp->host;
    out["port"] = tcp->port;
  } else {
    out["type"] = "usb";
    out["queue_name"] = std::get<UsbTarget>(target).queue_name;
  }
  return out;
}

nlohmann::ordered_json entry_to_json(const PrinterEntry& entry) {
  nlohmann::ordered_json out;
  out["id"] = entry.id;
  out["role"] = entry.role;
  out["label"] = entry.label;
  out["target"] = target_to_json(entry.target);
  return out;
}

std::string write_registry_data(const PrinterList& printers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PrinterEntry& entry : printers)
    list.push_back(entry_to_json(entry));
  nlohmann::ordered_json document;
  document["printers"] = std::move(list);
  return json::write_pretty(document);
}

// ---- the file ---------------------------------------------------------------------------

namespace {

// Plain reads rather than a stream: libstdc++'s file buffer throws on a read error (a
// directory in the file's place, an I/O error), and loading must never fail.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return fail(os_error_text(errno));
  return read_to_end(fd.get());
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text || !is_valid_utf8(*text))
    return std::nullopt;
  return std::move(*text);
}

// Where a file found unreadable now is kept: beside it, named with the time of loading.
std::filesystem::path unreadable_copy_path(const std::filesystem::path& path) {
  const std::time_t now = static_cast<std::time_t>(now_ms() / 1000);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  return path.string() + ".unreadable-" + stamp.data();
}

// A file stands where printers.json belongs (not a directory, which no save can replace).
bool file_stands_at(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Copies the file at `from` to a new file `to`, an existing `to` never overwritten; false
// when there is nothing to copy, because the file has gone meanwhile.
Result<bool> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!file_stands_at(from))
    return false;
  const std::string content = DOVREL_TRY(read_whole_file(from));
  UniqueFd fd(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, config::kPrivateFileMode));
  if (!fd)
    return fail(os_error_text(errno));
  auto written = write_new_file(std::move(fd), to.string(), content, config::kPrivateFileMode);
  if (!written) {
    ::unlink(to.c_str());
    return fail(std::move(written.error().error));
  }
  return true;
}

constexpr std::string_view kRegistryFileName = "printers.json";

}  // namespace

std::filesystem::path registry_path(const std::filesystem::path& data_dir) {
  return data_dir / kRegistryFileName;
}

bool is_registry_file_name(std::string_view name) {
  // The copies and the new files are the file's path, a dot and a suffix of their own.
  return name.starts_with(kRegistryFileName) &&
         (name.size() == kRegistryFileName.size() || name[kRegistryFileName.size()] == '.');
}

std::shared_ptr<PrinterRegistry> load_registry(const std::filesystem::path& data_dir) {
  std::filesystem::path path = registry_path(data_dir);
  std::optional<PrinterList> printers;
  std::optional<std::filesystem::path> unreadable_copy;
  if (const auto text = read_text_file(path)) {
    auto parsed = read_registry_data(*text);
    if (parsed) {
      printers = std::move(*parsed);
    } else {
      unreadable_copy = unreadable_copy_path(path);
      // The copy is made only when a change is about to write over the file, which until
      // then stays as it is: the field says so, since its file does not exist yet.
      logging::warn(kRegistryLogTarget, "printer registry file was unreadable, starting fresh",
                    {logging::display("error", parsed.error()),
                     logging::display("copy_at_first_change", unreadable_copy->string())});
    }
  }
  if (!printers) {
    logging::info(kRegistryLogTarget, "no existing printer registry, starting empty",
                  {logging::display("path", path.string())});
    printers.emplace();
    // A file that is not text at all is as much the user's as one with a typo in it.
    if (!unreadable_copy && file_stands_at(path))
      unreadable_copy = unreadable_copy_path(path);
  }
  logging::info(kRegistryLogTarget, "loaded printer registry",
                {logging::number("count", printers->size())});
  return std::make_shared<PrinterRegistry>(std::move(path), std::move(*printers),
                                           std::move(unreadable_copy));
}

Status PrinterRegistry::save(const PrinterList& printers) {
  if (unreadable_copy_) {
    if (DOVREL_TRY(copy_to_new_file(path_, *unreadable_copy_))) {
      logging::info(kRegistryLogTarget, "kept a copy of the unreadable printer registry file",
                    {logging::display("path", unreadable_copy_->string())});
    }
    unreadable_copy_.reset();
  }
  return save_registry(path_, printers);
}

Status save_registry(const std::filesystem::path& path, const PrinterList& printers) {
  const std::string text = write_registry_data(printers);

  // Written beside the file and renamed over it: a crash, a power cut or a full disk in the
  // middle of a save must never leave a truncated printers.json, which would read as
  // unreadable at the next start and lose every printer.
  auto written =
      write_file_atomically(path, text, config::kPrivateFileMode, path.filename().string() + ".");
  if (!written)
    return fail(std::move(written.error().error));
  return {};
}

}  // namespace dovrel::printers
