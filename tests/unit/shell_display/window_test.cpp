/*
 * Tests the shell's main window end to end under a display. ShellUnderTest starts the shell with
 * pages served from memory, and each test drives the real GTK window or runs script in its web
 * view through eval. Changes that the main loop applies later are awaited with spin_until. The
 * page script counts loads and records visibility changes on window, so a test can tell a kept
 * document from a reloaded one. The tests cover the window's first properties, its minimum size, a
 * refused close that hides it, a close that destroys it, navigation kept to the application's own
 * pages, and second starts handed over only after setup.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "display_support.hpp"
#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::shell::test {
namespace {

using namespace std::chrono_literals;

// The page served as both index.html and other.html. Its link points to an address outside the
// application, which the navigation test repoints at a listener of its own. It pulls in page.js so
// that every load runs the counting script.
const char* const kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title></head>
<body><p id="text">window test</p><a id="away" href="http://127.0.0.1:1/">away</a>
<script src="page.js"></script></body></html>)";

// Runs once per document load. `loads` grows to 2 on a reload of the same window, and the
// visibility list is reset on each load. Together they show whether a hide and show kept the
// document.
const char* const kScript = R"(
window.loads = (window.loads || 0) + 1;
window.visibility = [];
document.addEventListener("visibilitychange", () => visibility.push(document.visibilityState));
window.testReady = true;
)";

// Maps request paths to the content the shell serves. Because other.html is the same page, a
// navigation to it is seen only through location.href and a fresh testReady.
ShellUnderTest::Options window_pages() {
  ShellUnderTest::Options options;
  options.pages = {{"/index.html", kPage}, {"/page.js", kScript}, {"/other.html", kPage}};
  return options;
}

// Reads the window's current size as a pair, so that sizes can be compared and printed as one
// value.
std::pair<int, int> size_of(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return {width, height};
}

TEST(ShellWindow, OpensTheConfiguredWindowShownAndFocusedWithItsTitleAndSize) {
  ShellUnderTest shell(window_pages());
  ASSERT_TRUE(shell.wait_ready());
  GtkWindow* window = shell.window();
  ASSERT_NE(window, nullptr);
  // Mapping and activation are applied by the window system after startup, so they are polled
  // rather than read once.
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) == TRUE; }));
  EXPECT_STREQ(gtk_window_get_title(window), "Dovrel Print Agent");
  EXPECT_EQ(size_of(window), (std::pair{560, 760}));
  EXPECT_TRUE(spin_until([&] { return gtk_window_is_active(window) == TRUE; }));
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_decorated(window));
  EXPECT_TRUE(gtk_window_get_deletable(window));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window));
  EXPECT_NE(gtk_window_get_icon(window), nullptr);
  // eval answers with the JSON form of the script's value, which is why a string result comes back
  // with its quotes.
  EXPECT_EQ(shell.eval("location.href"), R"("dovrel://localhost/index.html")");
}

TEST(ShellWindow, CannotBeMadeSmallerThanItsMinimumButLarger) {
  ShellUnderTest shell(window_pages());
  ASSERT_TRUE(shell.wait_ready());
  GtkWindow* window = shell.window();
  // Asks for 200x200, which is below the minimum. The window is expected to settle at 480x560
  // instead, and a failure prints the size it did reach.
  gtk_window_resize(window, 200, 200);
  EXPECT_TRUE(spin_until([&] {
    return size_of(window) == std::pair{480, 560};
  })) << size_of(window).first
      << "x" << size_of(window).second;
  // A size above the minimum must be taken exactly, which shows that the limit only bounds from
  // below.
  gtk_window_resize(window, 1200, 1000);
  EXPECT_TRUE(spin_until([&] {
    return size_of(window) == std::pair{1200, 1000};
  })) << size_of(window).first
      << "x" << size_of(window).second;
}

TEST(ShellWindow, ACloseRefusedByTheListenerHidesAndShowBringsBackTheSameDocument) {
  ShellUnderTest shell(window_pages());
  ASSERT_TRUE(shell.wait_ready());
  auto main = shell.app().window("main");
  ASSERT_NE(main, nullptr);
  int close_requests = 0;
  // The listener refuses the close and hides the window itself, so the close request must not
  // destroy anything.
  main->on_event([&, main](WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::CloseRequested)
      return;
    ++close_requests;
    event.prevent_close();
    EXPECT_TRUE(main->hide());
  });
  // Marks the current document with a value and its time origin; the trailing 0 keeps the script's
  // result a plain number.
  shell.eval("window.mark = 42; window.origin = performance.timeOrigin; 0");
  // The time origin is fixed for a document's life, so an equal value after show proves that the
  // same document was kept.
  const std::string origin = shell.eval("window.origin");

  // Sends the window a close request as the window manager would, which reaches the listener as
  // CloseRequested.
  gtk_window_close(shell.window());
  ASSERT_TRUE(spin_until([&] { return !main->is_visible(); }));
  EXPECT_EQ(close_requests, 1);
  // Hiding the GTK window must also reach the page, as a hidden visibility state.
  EXPECT_TRUE(spin_until([&] { return shell.eval("document.visibilityState") == R"("hidden")"; }));

  EXPECT_TRUE(main->show());
  EXPECT_TRUE(main->focus());
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(spin_until([&] { return shell.eval("document.visibilityState") == R"("visible")"; }));
  EXPECT_EQ(shell.eval("window.mark"), "42");
  EXPECT_EQ(shell.eval("window.origin"), origin);
  // One load and exactly one hidden then one visible change mean that the hide and show neither
  // reloaded the page nor repeated events.
  EXPECT_EQ(shell.eval("window.loads"), "1");
  EXPECT_EQ(shell.eval("window.visibility"), R"(["hidden","visible"])");
  // Showing a shown window and hiding a hidden one change nothing.
  EXPECT_TRUE(main->show());
  EXPECT_TRUE(main->hide());
  EXPECT_TRUE(main->hide());
  // Repeated hides still report success and leave the window hidden.
  EXPECT_FALSE(main->is_visible());
}

TEST(ShellWindow, ACloseThatNoListenerRefusesDestroysTheWindow) {
  ShellUnderTest shell(window_pages());
  ASSERT_TRUE(shell.wait_ready());
  auto main = shell.app().window("main");
  ASSERT_NE(main, nullptr);
  int events = 0;
  // The listener counts close requests but does not prevent them, so the close goes through.
  main->on_event([&](WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::CloseRequested)
      ++events;
  });
  gtk_window_close(shell.window());
  // Once destroyed, the window is no longer found under its name, although the handle taken
  // earlier still exists.
  ASSERT_TRUE(spin_until([&] { return shell.app().window("main") == nullptr; }));
  EXPECT_EQ(events, 1);
  // The old handle now fails with an error that names the window, instead of showing anything.
  const Status shown = main->show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "window main was destroyed");
  EXPECT_FALSE(main->is_visible());
}

TEST(ShellWindow, NavigationStaysOnTheApplicationsPages) {
  // A listener on a local port stands for a page outside the application. It must see no request
  // at all, not even over a connection that was opened.
  SilentListener elsewhere;
  ShellUnderTest shell(window_pages());
  ASSERT_TRUE(shell.wait_ready());
  const std::string away = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/";
  // Tries three ways out: assigning location, window.open, and a click on a real link. The
  // trailing 0 keeps the result a plain number.
  shell.eval("location.href = '" + away + "'; 0");
  // A refused window.open gives null to the page.
  EXPECT_EQ(shell.eval("window.open('" + away + "') === null"), "true");
  shell.eval("document.getElementById('away').href = '" + away +
             "'; document.getElementById('away').click(); 0");
  // Gives any navigation that was wrongly allowed time to begin before the page's address and load
  // count are checked.
  spin_for(300ms);
  EXPECT_EQ(shell.eval("location.href"), R"("dovrel://localhost/index.html")");
  // A count still at 1 shows that no new document was loaded along the way.
  EXPECT_EQ(shell.eval("window.loads"), "1");
  // WebKit opens a connection for a clicked link before it asks whether to follow it; no
  // request may go over it.
  EXPECT_FALSE(elsewhere.requested(300ms));

  // A page of the application's own is reachable.
  shell.eval("location.href = 'other.html'; 0");
  // A relative navigation to the application's own page is followed. testReady is checked as well
  // as the address, so that the new document's script has run.
  EXPECT_TRUE(spin_until([&] {
    return shell.eval("location.href") == R"("dovrel://localhost/other.html")" &&
           shell.eval("window.testReady === true") == "true";
  }));
}

// A second start of the program: returns once the running one has taken its arguments.
void start_again(const SingleInstanceOptions& options, const std::string& argument) {
  // The second claim runs on a thread of its own, and join blocks until that claim returns. A
  // HandedOver result means the name was already held and the arguments were passed on.
  std::thread([&] {
    auto claim =
        claim_single_instance("com.dovrel.test", Launch{{"agent", argument}, "/"}, options);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  }).join();
}

TEST(ShellWindow, ASecondStartBeforeTheSetupHookIsHandedOverOnlyAfterIt) {
  dovrel::test::TempDir dir;
  SingleInstanceOptions instance_options;
  instance_options.dir = dir.path();
  // The test process claims the name first and so becomes the primary instance that the shell is
  // given.
  auto claim = claim_single_instance("com.dovrel.test", Launch{{"agent"}, "/"}, instance_options);
  ASSERT_TRUE(claim) << claim.error();

  std::vector<std::string> handed_over;
  ShellUnderTest::Options options = window_pages();
  // Takes the primary-instance alternative out of the claim's result. std::get throws if the claim
  // did not make this process primary.
  options.instance = std::move(std::get<std::unique_ptr<PrimaryInstance>>(*claim));
  options.on_second_instance = [&](App& app, const std::vector<std::string>& args,
                                   const std::string&) {
    // What the callback needs from setup: the window is there.
    EXPECT_NE(app.window("main"), nullptr);
    // args[0] is "agent", so the element at index 1 is the argument that start_again passed.
    handed_over.push_back(args.at(1));
  };
  ShellUnderTest shell(std::move(options));
  // Listening starts before setup is done, so a start that arrives now is taken in but not yet
  // passed to the callback.
  shell.app().listen_for_second_instances();

  // start_again returns, so the second start was accepted, while the wait that follows shows that
  // the callback was held back.
  start_again(instance_options, "early");
  spin_for(200ms);
  EXPECT_TRUE(handed_over.empty()) << "handed to the window before setup";

  // Delivers the waiting start within this call, which is why the next check does not spin.
  shell.app().hand_over_second_instances();
  EXPECT_EQ(handed_over, std::vector<std::string>{"early"});
  start_again(instance_options, "later");
  // A start after setup reaches the callback by way of the main loop, so it is awaited rather than
  // expected at once.
  EXPECT_TRUE(spin_until([&] { return handed_over.size() == 2; }));
  EXPECT_EQ(handed_over, (std::vector<std::string>{"early", "later"}));
}

}  // namespace
}  // namespace dovrel::shell::test
