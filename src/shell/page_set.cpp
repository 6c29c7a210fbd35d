/*
 * Looks page files up by exact key and delivers them decoded. serve_page finds the entry through
 * PageSet::find, picks a Content-Type from the key's extension, and then either copies Identity
 * bytes or Brotli-decodes into a buffer of the recorded size. plain_page_set builds Identity
 * entries that point at texts the caller keeps alive.
 */
#include "shell/page_set.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace dovrel::shell {

// A linear scan in which the first equal key wins, so a duplicate key hides every later entry with
// that key.
const PageFile* PageSet::find(std::string_view key) const {
  const auto it =
      std::find_if(files.begin(), files.end(), [&](const PageFile& f) { return f.key == key; });
  return it == files.end() ? nullptr : &*it;
}

std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Suffixes are tried in table order and the first match wins. "/a.json" does not end with ".js",
  // so it gets "application/json".
  for (const auto& [extension, type] : kTypes) {
    if (key.ends_with(extension))
      return std::string(type);
  }
  // A key with no known extension, or none at all, is served as generic bytes.
  return "application/octet-stream";
}

Result<ServedPage> serve_page(const PageSet& pages, std::string_view key) {
  const PageFile* file = pages.find(key);
  if (file == nullptr)
    return fail(fmt::format("no page {} in the page set", key));
  ServedPage page{file->key, content_type_for(file->key), {}};
  if (file->encoding == PageFile::Encoding::Identity) {
    page.bytes.assign(file->stored.begin(), file->stored.end());
    return page;
  }
  // The buffer is sized from the recorded size. A stream that needs more room fails to decode, and
  // one that decodes to fewer bytes is refused by the size check below.
  page.bytes.resize(file->size);
  std::size_t decoded = file->size;
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file->stored.size(), file->stored.data(), &decoded, page.bytes.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file->size)
    return fail(fmt::format("the stored page {} does not decode", key));
  return page;
}

PageSet plain_page_set(std::span<const std::pair<std::string_view, std::string_view>> files) {
  PageSet set;
  for (const auto& [key, text] : files) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    set.files.push_back(PageFile{std::string(key), PageFile::Encoding::Identity,
                                 std::span<const std::uint8_t>(bytes, text.size()), text.size()});
  }
  return set;
}

}  // namespace dovrel::shell
