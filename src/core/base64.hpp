#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {

// Standard base64 (RFC 4648 section 4: "+" and "/", padded with "=").
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Accepts only what a canonical encoder writes: the standard alphabet, a length that is a
// multiple of four with exactly the padding required, the unused low bits of the last
// symbol zero, and no white space, line break or other character anywhere. The empty text
// gives zero bytes. Nothing for every other text.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace dovrel
