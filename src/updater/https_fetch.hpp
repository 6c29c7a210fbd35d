#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace dovrel::updater {

// Called once per received chunk of a response body: the chunk's length and the body's
// length as the server announced it (nothing when it announced none).
using ChunkCallback =
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)>;

struct FetchOptions {
  // The certificate authorities to trust instead of the system's store. Only tests set it.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer during which nothing arrives for this long, once connected, is given up.
  std::chrono::milliseconds stall_timeout{30'000};
  long max_redirects = 5;
  // A body larger than this is refused, announced or not.
  std::uint64_t max_bytes = 0;
  std::string user_agent;
};

// Fetches `url` over HTTPS only (redirects included), verifying the server's certificate
// and host name, and returns the body of its 200 answer. Blocking.
Result<std::string> fetch_https(const std::string& url, const FetchOptions& options,
                                const ChunkCallback& on_chunk = {});

}  // namespace dovrel::updater
