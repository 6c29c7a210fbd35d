#include "core/base64.hpp"

#include <sodium.h>

#include "core/fatal.hpp"

namespace dovrel {

namespace {

void ensure_sodium() {
  if (sodium_init() < 0)
    fatal("libsodium could not be initialised");
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length includes the terminating zero that libsodium writes.
  std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.pop_back();
  return text;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  ensure_sodium();
  // libsodium 1.0.18 maps some bytes above 0x7F to symbols; refuse them first.
  constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (text.find_first_not_of(allowed) != std::string_view::npos)
    return std::nullopt;
  // For the rest its padded decoder is exactly this strict when it is given no characters
  // to ignore and must consume the whole text (no end pointer): padding required and
  // canonical, unused bits zero, nothing after the padding.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace dovrel
