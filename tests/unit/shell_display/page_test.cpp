/*
 * Checks the page's content security policy from inside the page. The first test serves its own
 * page: inline script and style, a data-URL image, and a remote image, WebSocket and fetch all
 * aimed at a SilentListener. It then reads what the page recorded, checks the listener saw no
 * connection, and confirms the bridge still answers. The second test loads the built-in pages with
 * a first script that logs policy violations and loaded files.
 */
#include <gtest/gtest.h>

#include <string>

#include "display_support.hpp"

namespace dovrel::shell::test {
namespace {

// A data-URL image, which the policy is expected to let load.
const char* const kDot =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

std::string policy_page(std::uint16_t port) {
  return std::string(R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="page.css">
<style>#inline { color: rgb(1, 2, 3); }</style>
<script>window.inlineRan = true;</script></head>
<body><p id="inline">inline</p><p id="styled">styled</p>
<img id="data" src=")") +
         kDot + R"(">
<img id="remote" src="http://127.0.0.1:)" +
         std::to_string(port) + R"(/dot.png">
<script src="page.js"></script></body></html>)";
}

std::string policy_script(std::uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  return R"(
const results = { fetch: "pending" };
window.results = results;
try { new WebSocket("ws://)" +
         target + R"(/"); results.websocket = "opened"; } catch (e) { results.websocket = e.name; }
fetch("http://)" +
         target +
         R"(/").then(() => { results.fetch = "fetched"; }, (e) => { results.fetch = e.name; });
window.addEventListener("load", () => {
  results.dataWidth = document.getElementById("data").naturalWidth;
  results.remoteWidth = document.getElementById("remote").naturalWidth;
  results.inline = getComputedStyle(document.getElementById("inline")).color;
  results.styled = getComputedStyle(document.getElementById("styled")).color;
  window.testReady = true;
});
)";
}

TEST(ShellPage, ThePageRunsUnderTheContentSecurityPolicyWhileTheBridgeWorks) {
  // The listener never answers, so a single connection to it would mean a request got past the
  // policy.
  SilentListener elsewhere;
  ShellUnderTest::Options options;
  options.pages = {{"/index.html", policy_page(elsewhere.port())},
                   {"/page.css", "#styled { color: rgb(4, 5, 6); }"},
                   {"/page.js", policy_script(elsewhere.port())}};
  options.handler = [](const std::string& name, const CommandArgs&, CommandReply reply) {
    if (name != "list_printers")
      return false;
    reply("[]");
    return true;
  };
  ShellUnderTest shell(std::move(options));
  ASSERT_TRUE(shell.wait_ready());
  // The fetch settles after load, so the test waits for it before reading results.
  ASSERT_TRUE(spin_until([&] { return shell.eval("results.fetch") != R"("pending")"; }));

  EXPECT_EQ(shell.eval("results.websocket"), R"("SecurityError")");
  EXPECT_EQ(shell.eval("results.fetch"), R"("TypeError")");
  EXPECT_EQ(shell.eval("results.dataWidth"), "1");
  // A natural width of 0 means the remote image was never loaded.
  EXPECT_EQ(shell.eval("results.remoteWidth"), "0");
  EXPECT_EQ(shell.eval("window.inlineRan === undefined"), "true");
  // The inline style is blocked, so only the absence of its colour is checked.
  EXPECT_NE(shell.eval("results.inline"), R"x("rgb(1, 2, 3)")x");
  EXPECT_EQ(shell.eval("results.styled"), R"x("rgb(4, 5, 6)")x");
  EXPECT_EQ(shell.eval("document.contentType"), R"("text/html")");
  // None of the WebSocket, fetch or remote image reached the listener.
  EXPECT_FALSE(elsewhere.connected());

  // The script ends with 0 so that eval returns a plain value rather than the promise.
  shell.eval(R"(window.__DOVREL__.core.invoke("list_printers", {})
                  .then((v) => { window.listed = v; }); 0)");
  EXPECT_TRUE(spin_until([&] { return shell.eval("window.listed") == "[]"; }));
}

TEST(ShellPage, TheBuiltInPageLoadsItsStyleAndScriptWithoutAViolation) {
  ShellUnderTest::Options options;
  options.built_in_pages = true;
  // These run before the page's own scripts, so both listeners are in place before any file loads.
  options.first_scripts = {R"(
window.violations = [];
window.loaded = [];
document.addEventListener("securitypolicyviolation",
  (e) => window.violations.push(e.violatedDirective + " " + e.blockedURI));
// Load events do not bubble; caught on their way down, they tell which files were taken.
document.addEventListener("load", (e) => {
  if (e.target.src || e.target.href) window.loaded.push(e.target.src || e.target.href);
}, true);
)"};
  ShellUnderTest shell(std::move(options));
  // The page is ready once it is served over the dovrel: scheme and has finished loading.
  ASSERT_TRUE(spin_until([&] {
    return shell.eval("location.protocol === 'dovrel:' && document.readyState === 'complete'") ==
           "true";
  }));
  EXPECT_EQ(shell.eval("document.title"), R"("Dovrel Print Agent")");
  EXPECT_EQ(shell.eval("document.styleSheets.length > 0 && "
                       "document.styleSheets[0].cssRules.length > 0"),
            "true");
  // The load order can vary, so the list is sorted before it is compared.
  EXPECT_EQ(shell.eval("window.loaded.sort()"),
            R"(["dovrel://localhost/pairing.js","dovrel://localhost/styles.css"])");
  EXPECT_EQ(shell.eval("window.violations"), "[]");
}

}  // namespace
}  // namespace dovrel::shell::test
