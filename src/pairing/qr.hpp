#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovrel::pairing {

// The text inside the pairing QR code: {"kind":"dovrel-print-agent-pairing","version":1,
// "pairingCode":...,"expiresAtMs":...}, compact, keys in this order.
std::string pairing_qr_payload(std::string_view pairing_code, std::int64_t expires_at_ms);

// The pairing QR code as "data:image/png;base64,..." for an image element: level M, the
// smallest version that holds the payload, a quiet zone of 4 modules, modules of
// max(1, ceil(240 / (n + 8))) pixels, 8-bit greyscale with black 0 and white 255. Encodes
// whatever code and expiry it is given. "data too long" when no version 40 symbol holds it.
Result<std::string> pairing_qr_data_url(std::string_view pairing_code, std::int64_t expires_at_ms);

}  // namespace dovrel::pairing
