/*
 * Drives route_command, which checks a call against permissions built from the app's command
 * names, offers it to the app's handler, then to the shell's own commands, and answers through a
 * one-shot CommandReply. The Router fixture records the names its handler saw, the URLs its opener
 * hook received and every reply the page would get. A handler returns true when it has taken the
 * call and false to let routing go on. The ReplyOnce tests check reply_once alone: copies share
 * one delivery, the first reply wins from any thread, and a reply dropped unanswered still
 * delivers an error.
 */
#include "shell/command_router.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"

namespace dovrel::shell {
namespace {

// Every reply the page would receive, in order.
struct Replies {
  // Guards received, because the thread test replies from eight threads at once.
  std::mutex mutex;
  std::vector<Result<std::string>> received;

  CommandReply reply_for(std::string command) {
    // The callback appends each result that reply_once delivers; the tests then count how many
    // arrived.
    return reply_once(std::move(command), [this](Result<std::string> result) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(result));
    });
  }
};

class Router : public ::testing::Test {
 protected:
  void route(std::string name, CommandArgs args = std::string("{}"), std::string window = "main") {
    // The second field marks the call as coming from the app's own pages, which permissions
    // require; the permissions test passes false to see a refusal.
    const CommandCall call{std::move(window), true, name, std::move(args)};
    route_command(permissions_, handler_, hooks_, call, replies_.reply_for(name));
  }

  Permissions permissions_ = build_permissions(app::command_names());
  std::vector<std::string> handled_;
  // Takes list_printers (answering "[]") and remove_printer (answering with a failure). Every
  // other name returns false, so routing goes on to the shell's commands or to "not found".
  CommandHandler handler_ = [this](const std::string& name, const CommandArgs&,
                                   CommandReply reply) {
    handled_.push_back(name);
    if (name == "list_printers") {
      reply("[]");
      return true;
    }
    if (name == "remove_printer") {
      reply(fail("Unknown printer"));
      return true;
    }
    return false;
  };
  std::vector<std::string> opened_;
  // The first value enables the opener plug-in. The open hook records the URL and succeeds. The
  // size hook knows only "main", at 560 × 760.
  ShellCommandHooks hooks_{true,
                           [this](const std::string& url) -> Status {
                             opened_.push_back(url);
                             return {};
                           },
                           [](std::string_view label) -> std::optional<std::pair<int, int>> {
                             if (label == "main")
                               return std::pair{560, 760};
                             return std::nullopt;
                           }};
  Replies replies_;
};

TEST_F(Router, GrantedCallsReachTheAppsHandlerAndItsReplyIsTheOnlyOne) {
  route("list_printers");
  route("remove_printer");
  EXPECT_EQ(handled_, (std::vector<std::string>{"list_printers", "remove_printer"}));
  ASSERT_EQ(replies_.received.size(), 2u);
  // The handler's reply reaches the page unchanged, exactly once per call.
  EXPECT_EQ(replies_.received[0], Result<std::string>("[]"));
  EXPECT_EQ(replies_.received[1], Result<std::string>(fail("Unknown printer")));
}

TEST_F(Router, ARefusedCallRunsNothing) {
  // These names are refused by the permission check, so neither the handler nor the opener runs,
  // yet each call still gets exactly one reply.
  for (const char* name : {"shell.updater.check", "shell.window.set_size", "nope"})
    route(name);
  // A granted command from window "other" fails the window check and gets the same "not permitted"
  // text.
  route("list_printers", std::string("{}"), "other");
  EXPECT_TRUE(handled_.empty());
  EXPECT_TRUE(opened_.empty());
  ASSERT_EQ(replies_.received.size(), 4u);
  EXPECT_EQ(replies_.received[0].error(), "Command shell.updater.check is not permitted here");
  EXPECT_EQ(replies_.received[3].error(), "Command list_printers is not permitted here");
}

TEST_F(Router, TheShellsOwnCommandsComeAfterTheAppsHandlerThenNotFound) {
  // The handler returns false here, so the shell answers from the size hook; the JSON keys come
  // out in sorted order, height before width.
  route("shell.window.inner_size");
  route("shell.app.name");  // granted, not implemented
  route("start_pairing");   // granted, unknown to this handler
  EXPECT_EQ(handled_, (std::vector<std::string>{"shell.window.inner_size", "shell.app.name",
                                                "start_pairing"}));
  ASSERT_EQ(replies_.received.size(), 3u);
  EXPECT_EQ(replies_.received[0], Result<std::string>(R"({"height":760,"width":560})"));
  // shell.app.name is granted, but neither the handler nor the shell implements it, so it ends as
  // "not found" rather than as a refusal.
  EXPECT_EQ(replies_.received[1].error(), "Command shell.app.name not found");
  EXPECT_EQ(replies_.received[2].error(), "Command start_pairing not found");
}

TEST_F(Router, TheOpenerOpensWithinItsScopeAndChecksItsArgument) {
  struct Case {
    CommandArgs args;
    std::optional<std::string> error;
  };
  const std::string name = "shell.opener.open_url";
  // The mailto and https URLs lie inside the scope. The file URL is outside it. A missing key,
  // null, an integer and a bytes payload fail argument parsing before the opener is called.
  const std::vector<Case> cases{
      {std::string(R"({"url":"mailto:a@example.com"})"), std::nullopt},
      {std::string(R"({"url":"https://example.com/help"})"), std::nullopt},
      {std::string(R"({"url":"file:///etc/passwd"})"),
       "URL file:///etc/passwd is outside the opener's scope"},
      {std::string("{}"),
       "invalid args `url` for command `shell.opener.open_url`: command "
       "shell.opener.open_url missing required key url"},
      {std::string(R"({"url":null})"),
       "invalid args `url` for command `shell.opener.open_url`: "
       "invalid type: null, expected a string at line 1 column 12"},
      {std::string(R"({"url":5})"),
       "invalid args `url` for command `shell.opener.open_url`: "
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {std::vector<std::uint8_t>{1, 2},
       "invalid args `url` for command `shell.opener.open_url`: command shell.opener.open_url "
       "expected a value for key url but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases)
    route(name, c.args);
  EXPECT_EQ(opened_,
            (std::vector<std::string>{"mailto:a@example.com", "https://example.com/help"}));
  ASSERT_EQ(replies_.received.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].error)
      EXPECT_EQ(replies_.received[i], Result<std::string>(fail(*cases[i].error))) << i;
    else
      EXPECT_EQ(replies_.received[i], Result<std::string>("null")) << i;
  }

  // Without the opener plug-in the command is not there.
  hooks_.opener_enabled = false;
  // With the plug-in off, the command is reported as not found before any scope check, and opened_
  // stays at two.
  route(name, std::string(R"({"url":"mailto:a@example.com"})"));
  EXPECT_EQ(replies_.received.back().error(), "Command shell.opener.open_url not found");
  EXPECT_EQ(opened_.size(), 2u);
}

TEST(ReplyOnce, DeliversTheFirstReplyOnlyAndAnswersADroppedCall) {
  Replies replies;
  {
    CommandReply reply = replies.reply_for("add_printer");
    // The copy shares one delivery state with the original. "1" is delivered first; "2" and
    // fail("3") are then dropped.
    CommandReply copy = reply;
    copy("1");
    reply("2");
    copy(fail("3"));
  }
  { CommandReply dropped = replies.reply_for("start_pairing"); }
  ASSERT_EQ(replies.received.size(), 2u);
  EXPECT_EQ(replies.received[0], Result<std::string>("1"));
  // Neither copy replied before the last one was destroyed, so the page gets an error naming the
  // command.
  EXPECT_EQ(replies.received[1].error(), "Command start_pairing ended without a reply");
}

TEST(ReplyOnce, AnyThreadMayReplyButOnlyOneWins) {
  Replies replies;
  {
    CommandReply reply = replies.reply_for("list_job_history");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([reply, i] { reply(std::to_string(i)); });
    for (auto& t : threads)
      t.join();
  }
  ASSERT_EQ(replies.received.size(), 1u);
  // Which thread wins is not fixed, so only the count and the success of the reply are checked.
  EXPECT_TRUE(replies.received[0]);
}

}  // namespace
}  // namespace dovrel::shell
