#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovrel::pairing {

// The one entry the agent keeps in the system's credential store.
inline constexpr std::string_view kSecretService = "com.dovrel.printagent";
inline constexpr std::string_view kSecretAccount = "paired_devices";

// The credential store holds at most this many UTF-16 code units (2,560 bytes) per entry;
// every implementation keeps the same limit so that a list that fits one platform fits all.
inline constexpr std::size_t kSecretLimitUtf16Units = 1280;

// The interface over the operating system's credential store: one text, loaded, saved
// whole and deleted. The owner (the PairingManager) orders the calls; the platform's
// implementation keeps no state between them.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored text; nothing when no entry exists; an error for every other failure.
  virtual Result<std::optional<std::string>> load() = 0;
  // Creates or replaces the entry with the text.
  virtual Status save(std::string_view text) = 0;
  // Deletes the entry; succeeds also when there is none.
  virtual Status remove() = 0;
};

// Refuses a text longer than the credential store's limit, with the platform's own words.
Status check_secret_length(std::string_view text);

}  // namespace dovrel::pairing
