/*
 * Builds the content security policy of the application's pages and renders it as header text,
 * with script hashes appended to "script-src" per delivered page. It also forms a script's hash
 * source and rewrites line ends to LF.
 */
#include "shell/content_policy.hpp"

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace dovrel::shell {

ContentPolicy app_content_policy(std::string_view app_scheme) {
  // A scheme source is written with a trailing colon, so a scheme "app" becomes "app:".
  const std::string scheme = std::string(app_scheme) + ":";
  return {
      {"default-src", {"'self'", scheme}},
      {"connect-src", {"'self'"}},
      {"img-src", {"'self'", scheme, "data:"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"object-src", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'self'"}},
  };
}

std::string policy_text(const ContentPolicy& policy) {
  std::string text;
  for (const auto& [directive, sources] : policy) {
    // The separator goes only between directives, so the text neither begins nor ends with "; ".
    if (!text.empty())
      text += "; ";
    text += directive;
    for (const auto& source : sources)
      text += " " + source;
  }
  return text;
}

std::string policy_text_for_page(const ContentPolicy& policy, const ScriptHashes& hashes,
                                 std::string_view key) {
  // Works on a copy, so the shared policy never keeps one page's hashes. A policy without a
  // "script-src" directive gets no hashes at all.
  ContentPolicy delivered = policy;
  for (auto& [directive, sources] : delivered) {
    if (directive != "script-src")
      continue;
    sources.insert(sources.end(), hashes.all_pages.begin(), hashes.all_pages.end());
    if (const auto page = hashes.per_page.find(key); page != hashes.per_page.end())
      sources.insert(sources.end(), page->second.begin(), page->second.end());
  }
  return policy_text(delivered);
}

std::string script_hash_source(std::string_view script_text) {
  const Sha256Digest digest = sha256(script_text);
  // The digest is base64 encoded as raw bytes, not as hex text.
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

std::string with_lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // A CR followed by LF becomes a single LF, and a lone CR becomes LF too: "a\r\nb\rc" turns
    // into "a\nb\nc".
    if (i + 1 < text.size() && text[i + 1] == '\n')
      ++i;
  }
  return out;
}

}  // namespace dovrel::shell
