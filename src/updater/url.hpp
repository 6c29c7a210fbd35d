#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::updater {

// An absolute URL split into its parts. Parsing normalises it the way the HTTP client
// later reads it (lower-case scheme, dot segments resolved, an empty path as "/").
struct Url {
  std::string text;  // the whole normalised address
  std::string scheme;
  std::optional<std::string> user;
  std::string host;
  std::optional<std::string> port;  // only when written in the address
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Nothing when the text is not an absolute URL with a scheme and a host.
  static std::optional<Url> parse(std::string_view text);

  bool operator==(const Url&) const = default;
};

// How an address shows in a log line: its parts, for instance
// Url { scheme: "https", host: "get.example.com", port: None, path: "/latest.json", ... }.
std::string debug_form(const Url& url);
// The list in square brackets, its addresses separated by ", ".
std::string debug_form(const std::vector<Url>& urls);

}  // namespace dovrel::updater
