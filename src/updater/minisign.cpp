/*
 * Reads minisign public keys and signature files and checks signatures with libsodium. Both kinds
 * of file go through lines_of and decode_line, so a line counts only if its strict base64 decodes
 * to exactly the expected length. verify_minisign checks, in order, the file layout, the algorithm
 * tag, the key id, the Ed25519 signature over the content (or over its BLAKE2b digest), and then
 * the global signature over the signature and the trusted comment. The first check that fails
 * returns its own error. libsodium is initialised on the first verification.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base64.hpp"

namespace dovrel::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A signature line decodes to 2 algorithm bytes, then 8 key id bytes, then these 64 signature
// bytes.
constexpr std::size_t kSignatureBytes = 64;

// The file's lines without their line ends (a line feed, or a carriage return and a line
// feed, as a file written on Windows has them).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line feed ends the loop without adding an empty last line, so "a\r\nb\n" gives "a" and
  // "b". Empty lines in the middle are kept: "a\n\nb" gives three lines.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode_strict(line);
  // A wrong length is rejected like bad base64, so callers can index the decoded bytes at fixed
  // offsets.
  if (!bytes || bytes->size() != size)
    return std::nullopt;
  return bytes;
}

bool sodium_ready() {
  // The function-local static runs sodium_init only on the first call, and a failure is remembered
  // for every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // Little-endian, as the minisign command reads and prints it: hexadecimal without leading
  // zeros.
  std::uint64_t value = 0;
  // The loop walks from the last byte to the first. Bytes 01 02 followed by six zeros give 0x0201,
  // which prints as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it)
    value = (value << 8) | *it;
  return fmt::format("{:X}", value);
}

Result<MinisignPublicKey> MinisignPublicKey::from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is optional, so a bare key line is accepted too. Lines after the key line are
  // ignored.
  if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix))
    lines.erase(lines.begin());
  if (lines.empty())
    return fail("the public key file holds no key");
  // The key line holds 2 algorithm bytes, 8 key id bytes and 32 key bytes. Only the "Ed" tag is
  // accepted.
  const auto bytes = decode_line(lines.front(), 2 + 8 + 32);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("the public key is not a minisign Ed25519 public key");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignPublicKey> MinisignPublicKey::from_base64_file(std::string_view text) {
  const auto file = base64_decode_strict(text);
  if (!file)
    return fail("the public key is not the base64 form of a minisign public key file");
  return from_file_text(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Status verify_minisign(std::span<const std::uint8_t> content, std::string_view signature_file,
                       const MinisignPublicKey& key) {
  if (!sodium_ready())
    return fail("the signature cannot be checked: libsodium could not be initialised");
  const auto lines = lines_of(signature_file);
  // Only the first four lines are read, and anything after them is ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return fail("the signature is not a minisign signature file");
  const auto signature = decode_line(lines[1], 2 + 8 + kSignatureBytes);
  const auto global = decode_line(lines[3], kSignatureBytes);
  if (!signature || !global)
    return fail("the signature is not a minisign signature file");

  const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  const bool legacy = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!prehashed && !legacy)
    return fail("the signature uses an algorithm other than Ed25519");
  KeyId signer{};
  std::copy_n(signature->begin() + 2, 8, signer.begin());
  // A wrong key is reported before any cryptographic check, and the message names both key ids.
  if (signer != key.key_id)
    return fail(fmt::format("the package was signed with another key (key id {}, expected {})",
                            key_id_text(signer), key_id_text(key.key_id)));

  const std::uint8_t* signature_bytes = signature->data() + 10;
  int verified = -1;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // The digest is unkeyed and crypto_generichash_BYTES_MAX bytes long, and the Ed25519 signature
    // is checked against this digest rather than against the content.
    crypto_generichash(digest.data(), digest.size(), content.data(), content.size(), nullptr, 0);
    verified =
        crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature_bytes, content.data(), content.size(),
                                           key.key.data());
  }
  if (verified != 0)
    return fail("the package does not match its signature");

  // The trusted comment is signed together with the signature, so that neither can be
  // swapped for another one.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers only the 64 signature bytes, not the algorithm or key id bytes,
  // followed by the comment text after its prefix.
  std::vector<std::uint8_t> signed_comment(signature_bytes, signature_bytes + kSignatureBytes);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the trusted comment does not match its signature");
  return {};
}

}  // namespace dovrel::updater
