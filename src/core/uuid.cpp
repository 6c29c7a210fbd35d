/*
 * Builds a random version 4 UUID from 16 libsodium random bytes, setting the version and variant
 * bits, then grouping the 32 hex digits 8-4-4-4-12.
 */
#include "core/uuid.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "core/fatal.hpp"
#include "core/hex.hpp"

namespace dovrel {

std::string new_uuid_v4() {
  if (sodium_init() < 0) {
    fatal("the system's random source is unavailable");
  }
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // The top four bits of byte 6 become 0100, so hex digit 12 is always '4'.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_lower(bytes);
  std::string text;
  text.reserve(36);
  text.append(hex, 0, 8).append("-");
  text.append(hex, 8, 4).append("-");
  text.append(hex, 12, 4).append("-");
  text.append(hex, 16, 4).append("-");
  text.append(hex, 20, 12);
  return text;
}

}  // namespace dovrel
