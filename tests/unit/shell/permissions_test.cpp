/*
 * Checks build_permissions, check_command, check_opener_url and matches_pattern. build_permissions
 * turns the app's command names into an own permission table, a grant map limited to the main
 * window and a URL scope for the opener. check_command decides a CommandCall by its name, window
 * label and whether it came from the app's pages. A known name that is refused and a name in no
 * table get different error texts. Window labels and opener URLs are matched by patterns in which
 * "*" matches any run of characters and everything else must match in full.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/commands.hpp"
#include "shell/framework_commands.hpp"

namespace dovrel::shell {
namespace {

// The defaults describe the usual call: main window, the app's own pages, and an empty JSON object
// as arguments.
CommandCall call_of(std::string name, std::string window = "main", bool from_app_pages = true) {
  return CommandCall{std::move(window), from_app_pages, std::move(name), std::string("{}")};
}

TEST(Permissions, TheOwnTableHoldsOneAllowPermissionPerSettingsCommand) {
  const Permissions permissions = build_permissions(app::command_names());
  EXPECT_EQ(permissions.own.component, "dovrel-print-agent");
  // 13 entries, one per app command.
  ASSERT_EQ(permissions.own.permissions.size(), 13u);
  // Each identifier is "allow-" plus the command name with underscores turned into hyphens, listed
  // in sorted order.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"allow-add-printer", "add_printer"},
      {"allow-cancel-print-job", "cancel_print_job"},
      {"allow-check-printer-now", "check_printer_now"},
      {"allow-discover-usb-printers", "discover_usb_printers"},
      {"allow-generate-pairing-qr", "generate_pairing_qr"},
      {"allow-list-job-history", "list_job_history"},
      {"allow-list-paired-devices", "list_paired_devices"},
      {"allow-list-printers", "list_printers"},
      {"allow-print-test-receipt", "print_test_receipt"},
      {"allow-remove-printer", "remove_printer"},
      {"allow-revoke-device", "revoke_device"},
      {"allow-start-pairing", "start_pairing"},
      {"allow-update-printer", "update_printer"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Permission& p = permissions.own.permissions[i];
    EXPECT_EQ(p.identifier, expected[i].first);
    EXPECT_EQ(p.allow, std::vector<std::string>{expected[i].second});
    // Each permission allows just its one command, with no deny list and no scope.
    EXPECT_TRUE(p.deny.empty() && p.scope_allow.empty() && p.scope_deny.empty()) << p.identifier;
  }
}

TEST(Permissions, TheMainWindowIsGranted107CommandsInTheLocalContextOnly) {
  const Permissions permissions = build_permissions(app::command_names());
  // 107 grant entries in all; the nine core default sets together contribute 92 commands.
  EXPECT_EQ(permissions.grants.size(), 107u);
  std::size_t core = 0;
  for (const auto& set : framework_commands::core_default_sets())
    core += set.commands.size();
  EXPECT_EQ(core, 92u);
  EXPECT_EQ(framework_commands::core_default_sets().size(), 9u);
  for (const auto& [command, grant] : permissions.grants) {
    // Every grant is limited to the local context and the "main" window, with no webview
    // restriction.
    EXPECT_EQ(grant.context, CommandGrant::Context::Local) << command;
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << command;
    EXPECT_TRUE(grant.webviews.empty()) << command;
  }
  // The opener may open mail, telephone, http and https URLs, and nothing is denied.
  EXPECT_EQ(permissions.opener_scope.allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(permissions.opener_scope.deny.empty());
}

TEST(Permissions, EveryGrantedCommandPassesFromTheAppsPagesInTheMainWindow) {
  const Permissions permissions = build_permissions(app::command_names());
  // All app commands pass, as do sample shell commands from the window, app and path sets and both
  // opener commands.
  for (std::string_view name : app::command_names())
    EXPECT_TRUE(check_command(permissions, call_of(std::string(name)))) << name;
  for (const char* name : {"shell.window.inner_size", "shell.window.is_visible",
                           "shell.window.toggle_maximize", "shell.app.version", "shell.path.join",
                           "shell.opener.open_url", "shell.opener.reveal_in_folder"})
    EXPECT_TRUE(check_command(permissions, call_of(name))) << name;
}

TEST(Permissions, RefusesWhatIsNotGrantedWithOneText) {
  const Permissions permissions = build_permissions(app::command_names());
  struct Case {
    CommandCall call;
    const char* why;
  };
  std::vector<Case> cases;
  // Updater and window-changing commands are real commands, but they are never granted, so they
  // are refused rather than reported as not found.
  for (std::string_view update : framework_commands::updater_commands())
    cases.push_back({call_of(std::string(update)), "update commands are never granted"});
  for (std::string_view name : framework_commands::window_changing_commands())
    cases.push_back({call_of(std::string(name)), "window-changing commands"});
  cases.push_back({call_of("list_printers", "settings"), "another window"});
  // "main2" starts with "main" but is still refused, because the label pattern must cover the
  // whole label.
  cases.push_back({call_of("list_printers", "main2"), "the pattern matches the whole label"});
  // The right window is not enough: a call that does not come from the app's pages is refused.
  cases.push_back({call_of("list_printers", "main", false), "a page that is not the app's own"});
  for (const Case& c : cases) {
    const Status result = check_command(permissions, c.call);
    ASSERT_FALSE(result) << c.why << ": " << c.call.name;
    // The text names only the command, whichever rule refused it.
    EXPECT_EQ(result.error(), "Command " + c.call.name + " is not permitted here") << c.why;
  }
}

TEST(Permissions, RefusesANameInNoTableAsNoCommandAtAll) {
  const Permissions permissions = build_permissions(app::command_names());
  // Matching is exact: a change of case, a trailing space or hyphens in place of underscores all
  // make the name unknown.
  for (const char* name :
       {"no_such_command", "", "List_printers", "list_printers ", "list-printers"}) {
    const Status result = check_command(permissions, call_of(name));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), fmt::format("Command {} not found", name));
  }
}

TEST(OpenerScope, OpensMailTelephoneAndWebUrlsOnly) {
  const UrlScope scope = build_permissions(app::command_names()).opener_scope;
  for (const char* url : {"mailto:someone@example.com", "tel:+441234567", "http://example.com",
                          "https://example.com/a?b=c#d", "https://"})
    EXPECT_TRUE(check_opener_url(scope, url)) << url;
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "dovrel://localhost/", "ftp://example.com",
        "HTTP://example.com", " https://example.com", "mailto", "data:text/html,x", ""}) {
    const Status result = check_opener_url(scope, url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), std::string("URL ") + url + " is outside the opener's scope");
  }
  UrlScope with_deny = scope;
  with_deny.deny = {"https://blocked.example/*"};
  // A deny pattern wins over a matching allow pattern; other URLs on the same scheme still pass.
  EXPECT_FALSE(check_opener_url(with_deny, "https://blocked.example/x"));
  EXPECT_TRUE(check_opener_url(with_deny, "https://other.example/x"));
}

TEST(Pattern, StarStandsForAnyRunAndTheRestMatchesWhole) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // For "a*b*c" against "aXbYbZc", the first star takes "X" and the second takes "YbZ" before the
  // final "c". For "acb", nothing is left after "b" for the "c".
  for (const Case& c :
       {Case{"main", "main", true}, Case{"main", "mai", false}, Case{"main", "mainx", false},
        Case{"*", "", true}, Case{"*", "abc", true}, Case{"a*", "a", true},
        Case{"a*c", "abbbc", true}, Case{"a*c", "abcx", false}, Case{"*b*", "abc", true},
        Case{"a*b*c", "aXbYbZc", true}, Case{"a*b*c", "acb", false}, Case{"**", "x", true},
        Case{"", "", true}, Case{"", "x", false}})
    EXPECT_EQ(matches_pattern(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace dovrel::shell
