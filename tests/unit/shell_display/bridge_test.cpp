/*
 * Drives the page-to-native command bridge in one shared window. The page's run() calls
 * __DOVREL__.core.invoke and stores each outcome in its own slot. call() starts a run through eval
 * and turns the main loop until that slot is filled. The static handle() records every call it
 * gets in received_ and answers by name: at once, later from a thread, with an error, never, or by
 * declining. SetUp waits for the page and clears received_; TearDown joins the reply threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display_support.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::shell::test {
namespace {

using namespace std::chrono_literals;

// Its only script is page.js, which sets window.testReady; wait_ready polls for that flag.
const char* const kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script src="page.js"></script></body></html>)";

// Each call's outcome lands in a slot that the test reads back from the page.
const char* const kScript = R"(
window.outcomes = [];
window.run = (name, args) => {
  const slot = outcomes.length;
  outcomes.push(null);
  window.__DOVREL__.core.invoke(name, args).then(
    (value) => { outcomes[slot] = { ok: value === undefined ? "undefined" : value }; },
    (error) => { outcomes[slot] = { error: error, type: typeof error }; });
  return slot;
};
window.testReady = true;
)";

// One call as the application's handler got it.
struct Received {
  std::string name;
  CommandArgs args;
};

// One window for the whole suite (a web view takes a while to start); each test sees only
// the calls it made.
class ShellBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ShellUnderTest::Options options;
    options.pages = {{"/index.html", kPage}, {"/page.js", kScript}};
    // The handler is a captureless lambda forwarding to the static handle(), which reaches the
    // suite's static state.
    options.handler = [](const std::string& name, const CommandArgs& args, CommandReply reply) {
      return handle(name, args, std::move(reply));
    };
    shell_ = std::make_unique<ShellUnderTest>(std::move(options));
  }

  static void TearDownTestSuite() { shell_.reset(); }

  // The window outlives each test, so readiness is checked again and the record is cleared;
  // received_ then holds only this test's calls.
  void SetUp() override {
    ASSERT_TRUE(shell_->wait_ready());
    received_.clear();
  }

  // Joining before clearing is required: destroying a joinable std::thread calls std::terminate.
  void TearDown() override {
    for (auto& t : threads_)
      t.join();
    threads_.clear();
  }

  // Returning false for a name makes the bridge answer "Command … not found". Returning true
  // without ever calling reply, as cancel_print_job does, makes it reject with "ended without a
  // reply".
  static bool handle(const std::string& name, const CommandArgs& args, CommandReply reply) {
    received_.push_back({name, args});
    if (name == "list_printers") {
      reply(R"([{"id":"p1","label":"Front"}])");
    } else if (name == "remove_printer") {
      reply(fail("Unknown printer"));
    } else if (name == "add_printer") {
      reply("null");
    } else if (name == "list_job_history") {
      // Answered later from another thread, as the task commands are.
      threads_.emplace_back([reply] {
        std::this_thread::sleep_for(50ms);
        reply("[1,2,3]");
      });
    } else if (name == "cancel_print_job") {
      // Dropped without a reply.
    } else {
      return false;
    }
    return true;
  }

  // Calls through the page's bridge and returns the outcome as the page saw it.
  std::string call(const std::string& name, const std::string& args_js = "{}") {
    // The page's run() returns the slot index, and eval gives it as JSON text, for example "0",
    // which makes the expression "outcomes[0]".
    const std::string slot = shell_->eval("run(" + quoted(name) + ", " + args_js + ")");
    const std::string outcome = "outcomes[" + slot + "]";
    // A slot that is still null when spin_until's time-out passes yields the text "no reply".
    if (!spin_until([&] { return shell_->eval(outcome + " !== null") == "true"; }))
      return "no reply";
    // Written by the page itself: what comes back to the test is a copy that does not keep
    // the order of keys.
    return nlohmann::json::parse(shell_->eval("JSON.stringify(" + outcome + ")"))
        .get<std::string>();
  }

  // A JSON string literal is also a valid JavaScript string literal, so quotes and non-ASCII text
  // are escaped safely for the script.
  static std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

  // These are static inline so the static handler and the suite-wide hooks share them with the
  // tests.
  static inline std::unique_ptr<ShellUnderTest> shell_;
  static inline std::vector<Received> received_;
  static inline std::vector<std::thread> threads_;
};

TEST_F(ShellBridge, ACallReachesTheHandlerAndItsReplyComesBackToThePage) {
  // Quotes and non-ASCII characters in the arguments reach the handler intact, as JSON text in the
  // string form of CommandArgs.
  EXPECT_EQ(call("list_printers", R"({"limit": 5, "text": "ünï \"q\""})"),
            R"({"ok":[{"id":"p1","label":"Front"}]})");
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].name, "list_printers");
  EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(received_[0].args)),
            (nlohmann::json{{"limit", 5}, {"text", "ünï \"q\""}}));

  // Arguments given as undefined reach the handler as the empty object "{}".
  EXPECT_EQ(call("add_printer", "undefined"), R"({"ok":null})");
  EXPECT_EQ(std::get<std::string>(received_.back().args), "{}");
}

TEST_F(ShellBridge, AnErrorRejectsWithThePlainText) {
  EXPECT_EQ(call("remove_printer"), R"({"error":"Unknown printer","type":"string"})");
}

TEST_F(ShellBridge, BytesGoAsTheBytesForm) {
  call("add_printer", "new Uint8Array([1, 2, 255])");
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(received_[0].args),
            (std::vector<std::uint8_t>{1, 2, 255}));
  // A subarray sends only the bytes it views: [9, 8, 7, 6] sliced from 1 to 3 gives {8, 7}.
  call("add_printer", "new Uint8Array([9, 8, 7, 6]).subarray(1, 3)");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(received_.back().args),
            (std::vector<std::uint8_t>{8, 7}));
  // 258 is 0x0102; the Uint16Array stores its low byte first here, so the buffer arrives as {2,
  // 1}.
  call("add_printer", "new Uint16Array([258]).buffer");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(received_.back().args),
            (std::vector<std::uint8_t>{2, 1}));
  // Larger than one step of the page's encoder, every byte value.
  call("add_printer", "Uint8Array.from({length: 70000}, (_, i) => i % 256)");
  const auto& large = std::get<std::vector<std::uint8_t>>(received_.back().args);
  ASSERT_EQ(large.size(), 70000u);
  // The results are folded into one flag so that a mismatch gives a single failure, not one for
  // each of 70000 bytes.
  bool all_match = true;
  for (std::size_t i = 0; i < large.size(); ++i)
    all_match = all_match && large[i] == i % 256;
  EXPECT_TRUE(all_match);
}

TEST_F(ShellBridge, EveryCallIsAnsweredOnceFromAnyThreadOrWhenDropped) {
  EXPECT_EQ(call("list_job_history"), R"({"ok":[1,2,3]})");
  EXPECT_EQ(call("cancel_print_job"),
            R"({"error":"Command cancel_print_job ended without a reply","type":"string"})");
  EXPECT_EQ(call("start_pairing"),
            R"({"error":"Command start_pairing not found","type":"string"})");
  // A shell.-prefixed name that the shell does not serve is also answered as not found.
  EXPECT_EQ(call("shell.app.name"),
            R"({"error":"Command shell.app.name not found","type":"string"})");
}

// These shell.updater and shell.window commands are refused before the handler is consulted; the
// empty received_ at the end proves that.
TEST_F(ShellBridge, ARefusedCommandRunsNothing) {
  for (const char* name : {"shell.updater.check", "shell.updater.download_and_install",
                           "shell.window.set_size", "shell.window.close"}) {
    EXPECT_EQ(call(name), std::string(R"({"error":"Command )") + name +
                              R"( is not permitted here","type":"string"})");
  }
  // A name of no command at all reads as the bridge's own not-found answer.
  for (const char* name : {"no_such_command", "List_printers", "list_printers "}) {
    EXPECT_EQ(call(name),
              std::string(R"({"error":"Command )") + name + R"( not found","type":"string"})");
  }
  EXPECT_TRUE(received_.empty());
}

TEST_F(ShellBridge, AWindowQueryPasses) {
  // The shell answers this query itself, with the window's 560 by 760 size.
  EXPECT_EQ(call("shell.window.inner_size"), R"({"ok":{"height":760,"width":560}})");
}

TEST_F(ShellBridge, TheOpenerUsesTheDesktopsDefaultHandlerWithinItsScope) {
  const auto record = opened_urls_file();
  // The URL goes through the command here and, below, through the page's opener.openUrl API; both
  // reach the recording default handler.
  EXPECT_EQ(call("shell.opener.open_url", R"({"url": "mailto:owner@example.com"})"),
            R"({"ok":null})");
  EXPECT_EQ(shell_->eval(R"(window.__DOVREL__.opener.openUrl("https://example.com/help")
                              .then(() => { window.opened = true; }); 0)"),
            "0");
  // openUrl settles asynchronously, so the test turns the loop until the promise has run its
  // then().
  EXPECT_TRUE(spin_until([&] { return shell_->eval("window.opened === true") == "true"; }));
  EXPECT_EQ(call("shell.opener.open_url", R"({"url": "file:///etc/passwd"})"),
            R"({"error":"URL file:///etc/passwd is outside the opener's scope","type":"string"})");
  // The handler runs on its own, so the two may be recorded in either order.
  EXPECT_TRUE(spin_until([&] {
    const std::string opened = dovrel::test::read_file(record);
    // Matching the total length as well as both lines rules out any extra or repeated entry.
    return opened.size() ==
               std::string("mailto:owner@example.com\nhttps://example.com/help\n").size() &&
           opened.find("mailto:owner@example.com\n") != std::string::npos &&
           opened.find("https://example.com/help\n") != std::string::npos;
  })) << dovrel::test::read_file(record);
  EXPECT_TRUE(received_.size() == 3u);  // the application's handler saw them first
}

}  // namespace
}  // namespace dovrel::shell::test
