#include "config/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/fatal.hpp"
#include "core/unique_fd.hpp"

namespace dovrel::config {

namespace {

constexpr mode_t kGroupAndOthers = 077;

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute())
    return std::nullopt;
  return path;
}

// Takes group and others' access away from the open file or directory `fd`; true when it
// had some and has none now.
bool tighten(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (info.st_mode & kGroupAndOthers) == 0)
    return false;
  return ::fchmod(fd, info.st_mode & 07777 & ~kGroupAndOthers) == 0;
}

// The names in the open directory `fd` that `is_own` accepts, in order.
std::vector<std::string> own_names(int fd, const OwnFileName& is_own) {
  std::vector<std::string> names;
  UniqueFd copy(::dup(fd));
  DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
  if (listing == nullptr)
    return names;
  copy.release();  // the listing's now
  while (const dirent* entry = ::readdir(listing)) {
    if (is_own(entry->d_name))
      names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  std::ranges::sort(names);
  return names;
}

// Tightens the regular file `name` in the directory `dir_fd`, never through a link.
bool tighten_file(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & kGroupAndOthers) == 0)
    return false;
  const UniqueFd file(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  return tighten(file.get());
}

}  // namespace

std::optional<std::filesystem::path> user_data_folder() {
  if (auto xdg = absolute_from_env("XDG_DATA_HOME"))
    return xdg;
  if (auto home = absolute_from_env("HOME"))
    return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path app_data_dir() {
  const auto base = user_data_folder();
  if (!base)
    fatal("app data dir should be resolvable on a supported OS");
  return app_data_dir(*base);
}

std::filesystem::path app_data_dir(const std::filesystem::path& base) {
  std::filesystem::path dir = base / kAppIdentifier;
  // Whatever stands there is taken as the directory if it can be looked at; a file in its
  // place shows up when the first file inside it cannot be created.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 && !create_private_dir(dir))
    fatal("should be able to create the app data dir");
  return dir;
}

bool create_private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir.parent_path(), error);
  // Another process may have made it meanwhile: it is then taken as it stands.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
    return false;
  return std::filesystem::is_directory(dir, error);
}

std::vector<std::filesystem::path> tighten_private_files(const std::filesystem::path& dir,
                                                         const OwnFileName& is_own) {
  std::vector<std::filesystem::path> tightened;
  UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A directory that the user links to from elsewhere keeps the access the user gave it.
  const bool through_link = !directory;
  if (through_link)
    directory.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory)
    return tightened;
  if (!through_link && tighten(directory.get()))
    tightened.push_back(dir);
  for (const std::string& name : own_names(directory.get(), is_own)) {
    if (tighten_file(directory.get(), name))
      tightened.push_back(dir / name);
  }
  return tightened;
}

}  // namespace dovrel::config
