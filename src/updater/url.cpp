/*
 * Parses an address with libcurl's URL API into the Url struct, and renders Url values for log
 * lines. Url::parse hands the whole text to a CURLU handle, then reads each part back through
 * part(), which copies curl's string and frees it. Scheme, a non-empty host and path are required;
 * user, port, query and fragment stay empty when curl has none. debug_form lists the fields, with
 * optional_form writing each optional one as Some("…") or None.
 */
#include "updater/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "core/text.hpp"

namespace dovrel::updater {

namespace {

// Deleter for the unique_ptr in parse, so the handle is released on each early return as well as
// on success.
struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Nothing when curl reports an error or gives no string, as for a port the address does not write;
// the text is copied before curl_free releases curl's buffer.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr)
    return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

std::string optional_form(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quote(*value)) : "None";
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  const std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
  if (!handle)
    return std::nullopt;
  // curl_url_set needs a NUL-terminated string, and a string_view need not end in one.
  const std::string copy(text);
  // Any scheme parses here; which ones are fetched is the HTTP client's choice.
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  // Read back after the set, so this is curl's normalised form, not the caller's text.
  auto whole = part(handle.get(), CURLUPART_URL);
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  auto path = part(handle.get(), CURLUPART_PATH);
  if (!whole || !scheme || !host || host->empty() || !path)
    return std::nullopt;
  return Url{*std::move(whole),
             *std::move(scheme),
             part(handle.get(), CURLUPART_USER),
             *std::move(host),
             part(handle.get(), CURLUPART_PORT),
             *std::move(path),
             part(handle.get(), CURLUPART_QUERY),
             part(handle.get(), CURLUPART_FRAGMENT)};
}

std::string debug_form(const Url& url) {
  // The password is never shown; it has no place in an update address anyway.
  return fmt::format(
      "Url {{ scheme: {}, user: {}, host: {}, port: {}, path: {}, query: {}, fragment: {} }}",
      debug_quote(url.scheme), optional_form(url.user), debug_quote(url.host),
      optional_form(url.port), debug_quote(url.path), optional_form(url.query),
      optional_form(url.fragment));
}

// For instance two addresses give "[Url {...}, Url {...}]", and an empty list gives "[]".
std::string debug_form(const std::vector<Url>& urls) {
  std::string form = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0)
      form += ", ";
    form += debug_form(urls[i]);
  }
  return form + "]";
}

}  // namespace dovrel::updater
