#pragma once

// The settings page's files as the program carries them, and their delivery to the window.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace dovrel::shell {

struct PageFile {
  enum class Encoding { Identity, Brotli };

  std::string key;  // the path with a leading slash: "/index.html"
  Encoding encoding = Encoding::Identity;
  std::span<const std::uint8_t> stored;  // the bytes as stored; outlive the page set
  std::size_t size = 0;                  // the bytes once decoded
};

// The table of page files keyed by path. The bytes stay where they were put (the
// executable's read-only data for the built-in set), so copies of the set are cheap.
struct PageSet {
  std::vector<PageFile> files;

  const PageFile* find(std::string_view key) const;
};

struct ServedPage {
  std::string key;
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// The file whose key is exactly `key`, decoded. Fails for a key that is not in the set, and
// for stored bytes that do not decode to the recorded size.
Result<ServedPage> serve_page(const PageSet& pages, std::string_view key);

// The Content-Type header value for a page key, from its extension.
std::string content_type_for(std::string_view key);

// A page set over texts that the caller keeps alive, stored as they are (tests use it for
// pages of their own).
PageSet plain_page_set(std::span<const std::pair<std::string_view, std::string_view>> files);

}  // namespace dovrel::shell
