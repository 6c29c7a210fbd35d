/*
 * Hashes the text's bytes with libsodium's SHA-256; each call first initialises the library and
 * ends the program through fatal if that fails.
 */
#include "core/sha256.hpp"

#include <sodium.h>

#include "core/fatal.hpp"

namespace dovrel {

Sha256Digest sha256(std::string_view bytes) {
  if (sodium_init() < 0)
    fatal("libsodium could not be initialised");
  static_assert(sizeof(Sha256Digest) == crypto_hash_sha256_BYTES);
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

}  // namespace dovrel
