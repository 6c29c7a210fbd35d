#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovrel::updater {

// The file in the data directory that names the last update that was installed and could
// not be started: its version text and a line feed. A later process does not install that
// version again.
inline constexpr std::string_view kUnstartableUpdateFile = "unstartable_update";

// The version the file in `data_dir` names. Nothing when there is no file; nothing too when
// the version is not newer than `running_version`, since no update can offer it any more:
// the file is removed then. A file that cannot be read, or holds no version, counts as none
// and is the error.
Result<std::optional<std::string>> remembered_unstartable(const std::filesystem::path& data_dir,
                                                          std::string_view running_version);

// Names `version` in the file in `data_dir`, in place of what it named: a private file,
// written whole and renamed into place.
Status remember_unstartable(const std::filesystem::path& data_dir, std::string_view version);

}  // namespace dovrel::updater
