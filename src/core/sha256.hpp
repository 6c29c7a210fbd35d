#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dovrel {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over the bytes of the text.
Sha256Digest sha256(std::string_view bytes);

}  // namespace dovrel
