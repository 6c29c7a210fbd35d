#include "config/data_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "core/fatal.hpp"

namespace dovrel::config {

namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute())
    return std::nullopt;
  return path;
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
  if (::stat(dir.c_str(), &info) != 0) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
      fatal("should be able to create the app data dir");
  }
  return dir;
}

}  // namespace dovrel::config
