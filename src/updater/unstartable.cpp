/*
 * Keeps a record, in a file in the data directory, of the version of an update that could not be
 * started, so that a later start does not install it again. remember_unstartable writes the record
 * atomically with the private file mode. remembered_unstartable reads it back and deletes it once
 * the running version has reached or passed that version.
 */
#include "updater/unstartable.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "config/data_dir.hpp"
#include "core/fd_io.hpp"
#include "core/file_write.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "updater/semver.hpp"

namespace dovrel::updater {

Result<std::optional<std::string>> remembered_unstartable(const std::filesystem::path& data_dir,
                                                          std::string_view running_version) {
  const std::filesystem::path path = data_dir / kUnstartableUpdateFile;
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // A missing file means there is no record, not an error. Any other failure to open returns the
    // errno text.
    if (errno == ENOENT)
      return std::nullopt;
    return fail(os_error_text(errno));
  }
  const std::string content = DOVREL_TRY(read_to_end(file.get()));
  // The record is trimmed, so "0.3.0\n" as written below reads back as "0.3.0".
  const std::string_view version = trim_white_space(content);
  const auto remembered = SemanticVersion::parse(version);
  if (!remembered)
    return fail("it names no version");
  const auto running = SemanticVersion::parse(running_version);
  // With 0.3.0 recorded, a running version of 0.3.0 or 0.4.0 deletes the record and returns
  // nothing, while 0.2.0 returns "0.3.0". If the running version does not parse, the record is
  // kept. The result of unlink is not checked.
  if (running && *remembered <= *running) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return std::optional<std::string>(version);
}

Status remember_unstartable(const std::filesystem::path& data_dir, std::string_view version) {
  // The version is written with a trailing line feed, which the reader trims.
  auto written = write_file_atomically(data_dir / kUnstartableUpdateFile,
                                       fmt::format("{}\n", version), config::kPrivateFileMode,
                                       fmt::format(".{}.update-", kUnstartableUpdateFile));
  if (!written) {
    return fail(fmt::format("could not record the update that could not be started: {}",
                            written.error().describe()));
  }
  return {};
}

}  // namespace dovrel::updater
