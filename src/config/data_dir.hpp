#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace dovrel::config {

// The application's identifier; its data directory is named after it.
inline constexpr std::string_view kAppIdentifier = "com.dovrel.printagent";

// The data directory holds receipts and the log of what the agent did: it and every file
// the agent makes in it are the user's alone, whatever the umask.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// The user's application data folder (the roaming one on Windows): $XDG_DATA_HOME when it
// holds an absolute path, else $HOME/.local/share; nothing when neither can be used.
std::optional<std::filesystem::path> user_data_folder();

// The data directory under the user's application data folder, created with its missing
// parents if needed. Stops the program when there is no such folder or the directory
// cannot be created.
std::filesystem::path app_data_dir();

// The same under an explicit base folder.
std::filesystem::path app_data_dir(const std::filesystem::path& base);

// Creates `dir` with kPrivateDirMode, and its missing parents with the usual mode; true
// when it exists as a directory afterwards.
bool create_private_dir(const std::filesystem::path& dir);

// Whether a name in the data directory is one of the agent's own files.
using OwnFileName = std::function<bool(std::string_view name)>;

// Takes every access of group and others away from `dir` and from the regular files
// directly in it whose names `is_own` accepts; returns those that had any, the directory
// first. Symbolic links are not followed (a directory reached through one is looked into but
// left as it is); what cannot be changed is left as it is and not returned.
std::vector<std::filesystem::path> tighten_private_files(const std::filesystem::path& dir,
                                                         const OwnFileName& is_own);

}  // namespace dovrel::config
