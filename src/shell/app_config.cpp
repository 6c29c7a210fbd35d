/*
 * Builds the application's fixed start-up configuration: the single main window, the product
 * identity, the bundle icons, the updater plug-in settings and the package description, next to
 * the page set, script hashes and command permissions that the caller supplies. build_app_context
 * fills one AppContext field by field. The semantic version is parsed from the build's version
 * text, and fatal is called if that text does not parse. parse_semantic_version accepts exactly
 * three dot-separated decimal numbers, and AppContext::window finds a configured window by its
 * label.
 */
#include "shell/app_config.hpp"

#include <charconv>

#include "config/build_settings.hpp"
#include "core/fatal.hpp"
#include "core/text.hpp"
#include "shell/page_scripts.hpp"

namespace dovrel::shell {

namespace {

// The sizes are in the units WindowConfig uses: 560 by 760 at first, and the window may shrink to
// no less than 480 by 560.
WindowConfig main_window() {
  WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.title = std::string(kWindowTitle);
  window.width = 560;
  window.height = 760;
  window.min_width = 480;
  window.min_height = 560;
  return window;
}

SemanticVersion built_version() {
  const auto version = parse_semantic_version(config::kVersion);
  if (!version)
    fatal("the build's version must be a semantic version");
  return *version;
}

}  // namespace

// Reads each part with from_chars and needs a '.' before the second and third parts, with nothing
// left over. "1.2.3" gives {1, 2, 3}. "1.2", "1.2.3-beta", "1.02.3" and a part too large for
// unsigned (from_chars reports out of range) all give nothing.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.')
        return std::nullopt;
      ++at;
    }
    // A leading zero is allowed only for the number 0 itself.
    if (at == end || (*at == '0' && at + 1 != end && *(at + 1) >= '0' && *(at + 1) <= '9'))
      return std::nullopt;
    const auto [next, error] = std::from_chars(at, end, *parts[i]);
    if (error != std::errc() || next == at)
      return std::nullopt;
    at = next;
  }
  if (at != end)
    return std::nullopt;
  return version;
}

// Returns the first window whose label matches, as a pointer into config.windows, or nullptr when
// no label matches; the pointer is good only while that vector is left unchanged.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& window : config.windows) {
    if (window.label == label)
      return &window;
  }
  return nullptr;
}

AppContext build_app_context(PageSet pages, ScriptHashes script_hashes,
                             std::span<const std::string_view> own_commands) {
  AppContext context;
  AppConfig& app = context.config;
  app.product_name = std::string(kProductName);
  app.version = std::string(config::kVersion);
  // This call does not return normally when config::kVersion fails to parse, so the context never
  // holds a zero version by default.
  app.semantic_version = built_version();
  app.identifier = std::string(kAppIdentifier);
  app.windows = {main_window()};
  app.content_policy = app_content_policy(kAppScheme);
  app.global_page_interface = true;
  app.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
  // The key text without the line feed it is stored with.
  app.plugins.emplace(
      "updater",
      nlohmann::json{{"pubkey", std::string(trim_white_space(config::kUpdaterPublicKey))},
                     {"windows", {{"installMode", "passive"}}}});

  // The package carries the same parsed version as the configuration, so the two cannot differ.
  context.package = PackageInfo{std::string(kProductName), app.semantic_version, "Dovrel",
                                "Dovrel Print Agent — silent ESC/POS printing bridge for the "
                                "Dovrel web app"};
  context.default_window_icon = default_window_icon();
  context.pages = std::move(pages);
  context.script_hashes = std::move(script_hashes);
  context.global_scripts = {std::string(bridge_script()), std::string(opener_script())};
  context.permissions = build_permissions(own_commands);
  return context;
}

}  // namespace dovrel::shell
