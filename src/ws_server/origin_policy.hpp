#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::ws_server {

inline constexpr std::string_view kHandshakeLogTarget =
    "dovrel_print_agent_lib::ws_server::handshake";

// The hosted web application's origin, built in; always allowed. Defined in the one unit
// that reads the build settings, so that a changed setting recompiles that unit alone and
// none of those that include this header.
extern const std::string_view kWebAppOrigin;

// Extra allowed origins for development and testing, comma-separated; read afresh at every
// handshake whose Origin is not the web application's.
inline constexpr std::string_view kDevOriginsVariable = "DOVREL_AGENT_DEV_ORIGINS";

// A refused handshake is answered with this status, no header and this body.
inline constexpr int kOriginRefusalStatus = 403;
inline constexpr std::string_view kOriginRefusalBody = "origin not allowed";

// The pieces of DOVREL_AGENT_DEV_ORIGINS between commas, without White_Space at either end,
// empty pieces dropped, in their order.
std::vector<std::string> split_dev_origins(std::string_view value);

// The decision on one opening handshake.
struct OriginCheck {
  bool allowed = false;
  // The Origin text: the first Origin header's value when every byte of it is visible ASCII
  // or a tab, else empty.
  std::string origin;
  // When allowed: the headers to set on the 101 response, in this order.
  std::vector<std::pair<std::string_view, std::string>> headers;
};

// Checks the request's Origin against the web application's origin and, failing that,
// against DOVREL_AGENT_DEV_ORIGINS; logs the outcome. `first_origin_header` is the value of
// the first header named Origin (any case), or nothing when the request has none.
OriginCheck check_origin(std::optional<std::string_view> first_origin_header,
                         std::string_view web_app_origin = kWebAppOrigin);

}  // namespace dovrel::ws_server
