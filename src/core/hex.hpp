#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace dovrel {

// Two lower-case hexadecimal digits per byte, in byte order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace dovrel
