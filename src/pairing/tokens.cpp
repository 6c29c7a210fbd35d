/*
 * Draws pairing codes and device tokens from libsodium's secure random generator, hashes tokens
 * with SHA-256, and normalizes codes typed in by a person.
 */
#include "pairing/tokens.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "core/fatal.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace dovrel::pairing {

namespace {

// Called before each draw; a failed initialization ends the process through fatal.
void ensure_random_source() {
  if (sodium_init() < 0)
    fatal("the system's random source is unavailable");
}

}  // namespace

std::string draw_pairing_code() {
  ensure_random_source();
  std::string code;
  code.reserve(kPairingCodeCharacters + 1);
  for (std::size_t i = 0; i < kPairingCodeCharacters; ++i) {
    // When i reaches 4, the dash goes in first, so 8 characters and one dash make 9, as reserved.
    if (i == kPairingCodeCharacters / 2)
      code.push_back('-');
    const std::uint32_t value = randombytes_random();
    code.push_back(kPairingCodeAlphabet[value % kPairingCodeAlphabet.size()]);
  }
  return code;
}

std::string generate_device_token() {
  ensure_random_source();
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = hex_lower(bytes);
  // The raw bytes are wiped once the hex text exists, leaving only the returned string.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

std::string hash_token(std::string_view token) {
  return hex_lower(sha256(token));
}

std::string normalize_pairing_code(std::string_view code) {
  return to_upper_full(remove_white_space(code));
}

}  // namespace dovrel::pairing
