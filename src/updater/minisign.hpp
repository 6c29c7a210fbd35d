#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovrel::updater {

// Verification of minisign signatures: Ed25519 over the file itself (the legacy "Ed" form)
// or over its BLAKE2b-512 digest (the prehashed "ED" form the minisign command makes by
// default), with the key id of the signing key and a global signature over the signature
// and its trusted comment.

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // From the text of a minisign public key file ("untrusted comment: ..." and the key line)
  // or from its key line alone.
  static Result<MinisignPublicKey> from_file_text(std::string_view text);
  // From the base64 form of a whole public key file, as the build carries it.
  static Result<MinisignPublicKey> from_base64_file(std::string_view text);
};

// A key id as the minisign command prints it: 16 upper-case hexadecimal digits, the bytes
// in reverse order.
std::string key_id_text(const KeyId& id);

// Checks `signature_file` (the text of a .minisig file: untrusted comment, signature line,
// trusted comment, global signature) for `content` against `key`. The error says which
// check failed.
Status verify_minisign(std::span<const std::uint8_t> content, std::string_view signature_file,
                       const MinisignPublicKey& key);

}  // namespace dovrel::updater
