#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrel::pairing {

// The digits 2 to 9 and the capital letters without I, L and O: nothing a person could
// misread for another character.
inline constexpr std::string_view kPairingCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kPairingCodeCharacters = 8;

// Eight characters drawn from the alphabet, four, "-", four: "XXXX-XXXX". Each character
// takes the next 32-bit value of the system's secure random generator modulo 31.
std::string draw_pairing_code();

// 32 bytes from the system's secure random generator as 64 lower-case hexadecimal digits.
std::string generate_device_token();

// SHA-256 of the token's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string hash_token(std::string_view token);

// The code with every White_Space character removed and then fully upper-cased; "-" and
// every other character stay in place.
std::string normalize_pairing_code(std::string_view code);

}  // namespace dovrel::pairing
