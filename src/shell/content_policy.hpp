#pragma once

// The content security policy of the settings page and the script hashes delivered with it.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::shell {

// Directives in their order, each with its sources.
using ContentPolicy = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Hash sources added to "script-src" when a page is delivered: one list for every page and
// one list per page key.
struct ScriptHashes {
  std::vector<std::string> all_pages;
  std::map<std::string, std::vector<std::string>, std::less<>> per_page;
};

// The policy of the application's pages, with `app_scheme` as the one scheme of its own.
ContentPolicy app_content_policy(std::string_view app_scheme);

// The policy as one header text: "name source source; name source".
std::string policy_text(const ContentPolicy& policy);

// The text delivered with one page: the policy with the hashes for all pages and then
// those of `key` appended to "script-src".
std::string policy_text_for_page(const ContentPolicy& policy, const ScriptHashes& hashes,
                                 std::string_view key);

// The hash source of a script: "'sha256-" + base64 of the SHA-256 of the text + "'".
std::string script_hash_source(std::string_view script_text);

// The text with CRLF and lone CR line ends written as LF.
std::string with_lf_line_ends(std::string_view text);

}  // namespace dovrel::shell
