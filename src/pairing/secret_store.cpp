/*
 * Enforces the shared credential-store size limit, measuring text in UTF-16 code units but stating
 * the limit in bytes.
 */
#include "pairing/secret_store.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace dovrel::pairing {

Status check_secret_length(std::string_view text) {
  if (utf16_length(text) > kSecretLimitUtf16Units) {
    return fail(fmt::format("Value of '{}' is longer than the platform limit of {} chars",
                            "password encoded as UTF-16", kSecretLimitUtf16Units * 2));
  }
  return {};
}

}  // namespace dovrel::pairing
