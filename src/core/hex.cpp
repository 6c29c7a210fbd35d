/*
 * Turns each byte into two lowercase hex digits, high nibble first, so 0xA5 gives "a5".
 */
#include "core/hex.hpp"

namespace dovrel {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

}  // namespace dovrel
