#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.hpp"
#include "shell/framework.hpp"

namespace dovrel::shell::gtk {

// The tray icon as an Ayatana AppIndicator (a StatusNotifierItem with a D-Bus menu). The
// indicator protocol has no tooltip, so the tooltip text is the indicator's title.
class Tray {
 public:
  // Writes the icon as a PNG file into `icon_dir` (created for this user alone when
  // missing) and shows the indicator under the id `identifier`.
  static Result<std::unique_ptr<Tray>> build(App& app, TrayOptions options,
                                             std::string_view identifier,
                                             const std::filesystem::path& icon_dir);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The icon's file, which the tray removes when it goes.
  const std::filesystem::path& icon_file() const;

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrel::shell::gtk
