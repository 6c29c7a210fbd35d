#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dovrel::config {

// The application's identifier; its data directory is named after it.
inline constexpr std::string_view kAppIdentifier = "com.dovrel.printagent";

// The user's application data folder (the roaming one on Windows): $XDG_DATA_HOME when it
// holds an absolute path, else $HOME/.local/share; nothing when neither can be used.
std::optional<std::filesystem::path> user_data_folder();

// The data directory under the user's application data folder, created with its missing
// parents if needed. Stops the program when there is no such folder or the directory
// cannot be created.
std::filesystem::path app_data_dir();

// The same under an explicit base folder.
std::filesystem::path app_data_dir(const std::filesystem::path& base);

}  // namespace dovrel::config
