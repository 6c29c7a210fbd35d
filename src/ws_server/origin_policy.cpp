/*
 * Decides whether an opening handshake's Origin is allowed. The first Origin header is reduced to
 * text that is either visible ASCII or tabs, or else empty. That text is compared with the
 * built-in web application origin and, only when it differs, with the environment's
 * comma-separated list, which is read anew on each call. An allowed check carries the three
 * headers for the 101 response, and both outcomes are logged against the shared budget for
 * unauthenticated peers.
 */
#include "ws_server/origin_policy.hpp"

#include <cstdlib>
#include <string>

#include "config/build_settings.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "ws_server/peer_lines.hpp"

namespace dovrel::ws_server {

constinit const std::string_view kWebAppOrigin = config::kWebAppOrigin;

namespace {

// A missing header, or one with any byte outside 0x20 to 0x7E other than a tab, gives the empty
// text; check_origin always refuses that text.
std::string origin_text(std::optional<std::string_view> header) {
  if (!header)
    return {};
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
      return {};
  }
  return std::string(*header);
}

bool listed_in_dev_origins(std::string_view origin) {
  // The variable is read on every call; when it is unset or not valid UTF-8, no extra origin is
  // allowed. Matching is exact, with no case folding.
  const char* value = std::getenv(std::string(kDevOriginsVariable).c_str());
  if (value == nullptr || !is_valid_utf8(value))
    return false;
  for (const std::string& allowed : split_dev_origins(value)) {
    if (allowed == origin)
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> split_dev_origins(std::string_view value) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  for (;;) {
    // When no comma is left, npos as the length takes the rest of the value, so the last piece is
    // never lost.
    const std::size_t comma = value.find(',', start);
    const std::string_view piece = trim_white_space(
        value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // Example: "a, ,b," splits into "a", " ", "b" and "", which trim to "a", "", "b" and "";
    // dropping the empties gives {"a", "b"}.
    if (!piece.empty())
      origins.emplace_back(piece);
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return origins;
}

OriginCheck check_origin(std::optional<std::string_view> first_origin_header,
                         std::string_view web_app_origin) {
  OriginCheck check;
  check.origin = origin_text(first_origin_header);
  // The empty Origin is never allowed: the built-in origin is not empty and empty entries
  // of the environment's list are dropped.
  check.allowed = !check.origin.empty() &&
                  (check.origin == web_app_origin || listed_in_dev_origins(check.origin));
  if (check.allowed) {
    check.headers = {{"access-control-allow-origin", check.origin},
                     {"access-control-allow-private-network", "true"},
                     {"access-control-allow-credentials", "true"}};
    logging::info(kHandshakeLogTarget, "handshake accepted: origin allowed",
                  {logging::outside_text("origin", check.origin)}, &unauthenticated_peer_lines());
  } else {
    logging::warn(kHandshakeLogTarget, "handshake rejected: origin not allowed",
                  {logging::outside_text("origin", check.origin)}, &unauthenticated_peer_lines());
  }
  return check;
}

}  // namespace dovrel::ws_server
