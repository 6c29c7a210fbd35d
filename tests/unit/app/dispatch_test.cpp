// How the dispatcher picks a command, takes its shared values and decodes its arguments,
// what it answers when one of them cannot be taken, and where the commands run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands_fixture.hpp"

namespace dovrel::app::test {
namespace {

using dovrel::test::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr std::string_view kTarget = R"({"type":"tcp","host":"127.0.0.1","port":9100})";

// Builds the exact text the dispatcher gives for an absent required key, naming the key and the
// command twice each. For example, missing("add_printer", "role") gives "invalid args `role` for
// command `add_printer`: command add_printer missing required key role".
std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

// The shared prefix of every argument error, followed by the decoder's own reason, so each case
// compares the whole text.
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The JSON reader's description of a mismatch ends with where the value lies in the text.
std::string invalid_at(std::string_view command, std::string_view key, std::string_view reason) {
  // Ends in "column " with the number left off. expect_error recognises such an expectation by
  // that suffix and checks the number on its own, because the column depends on where the value
  // sits in each case's text.
  return invalid(command, key, reason) + " at line 1 column ";
}

// The text of a case: exact, or up to the column of a description that names one.
void expect_error(const std::string& actual, const std::string& expected) {
  // An expectation that does not end in " column " names no position and must match exactly.
  if (!expected.ends_with(" column ")) {
    EXPECT_EQ(actual, expected);
    return;
  }
  EXPECT_THAT(actual, StartsWith(expected));
  // Clamped so that an actual text shorter than the expectation gives an empty tail, which then
  // fails the regex instead of making substr throw.
  const std::string column = actual.substr(std::min(actual.size(), expected.size()));
  // The tail must be a positive decimal column and nothing else. For example, "14" passes, while
  // "0", an empty tail or extra trailing text fail.
  EXPECT_THAT(column, MatchesRegex("[1-9][0-9]*")) << actual;
}

// One call with its raw argument text and the full error it must give, built with missing, invalid
// or invalid_at.
struct ArgumentCase {
  std::string command;
  std::string args;
  std::string error;
};

// Every case fails while its arguments are decoded. The checks at the end show that none of the
// failed calls reached a command: no printer was added, no job was queued, nothing was saved and
// no device was touched.
TEST_F(CommandsTest, AnArgumentThatCannotBeTakenFailsTheCallBeforeAnythingRuns) {
  start();
  // Read before the cases so the file can be compared byte for byte at the end; a failing
  // add_printer that still saved would change it.
  const std::string printers_before = read_file(registry_file());
  // Within one command, the cases show which key is reported when several are wrong: the first key
  // the command takes that is absent or mistyped. So role comes before label, label before target,
  // and printerId before limit.
  const std::vector<ArgumentCase> cases = {
      {"add_printer", R"({"role":"kitchen","label":"Back"})", missing("add_printer", "target")},
      // In the command's order: label is asked for before target.
      {"add_printer", R"({"role":"kitchen"})", missing("add_printer", "label")},
      {"add_printer", "{}", missing("add_printer", "role")},
      {"add_printer", R"({"role":"kitchen","label":"Back","target":null})",
       invalid_at("add_printer", "target",
                  "invalid type: null, expected internally tagged enum PrinterTarget")},
      {"add_printer", R"({"role":"kitchen","label":null,"target":null})",
       invalid_at("add_printer", "label", "invalid type: null, expected a string")},
      {"add_printer",
       R"({"role":"kitchen","label":"Back","target":{"type":"TCP","host":"h","port":1}})",
       invalid_at("add_printer", "target", "unknown variant `TCP`, expected `tcp` or `usb`")},
      {"add_printer",
       R"({"role":"kitchen","label":"Back","target":{"type":"tcp","host":"h","port":70000}})",
       invalid_at("add_printer", "target", "invalid value: integer `70000`, expected u16")},
      {"update_printer", R"({"id":"p-1","label":"Back"})", missing("update_printer", "target")},
      {"remove_printer", R"({"id":7})",
       invalid_at("remove_printer", "id", "invalid type: integer `7`, expected a string")},
      {"check_printer_now", "{}", missing("check_printer_now", "id")},
      {"list_job_history", R"({"limit":-1})",
       invalid_at("list_job_history", "limit", "invalid value: integer `-1`, expected u32")},
      {"list_job_history", R"({"limit":4294967296})",
       invalid_at("list_job_history", "limit",
                  "invalid value: integer `4294967296`, expected u32")},
      {"list_job_history", R"({"limit":2.0})",
       invalid_at("list_job_history", "limit", "invalid type: floating point `2.0`, expected u32")},
      {"list_job_history", R"({"limit":"5"})",
       invalid_at("list_job_history", "limit", "invalid type: string \"5\", expected u32")},
      // printerId is taken first.
      {"list_job_history", R"({"limit":-1,"printerId":false})",
       invalid_at("list_job_history", "printerId",
                  "invalid type: boolean `false`, expected a string")},
      {"print_test_receipt", R"({"printerRole":["receipt"]})",
       invalid_at("print_test_receipt", "printerRole",
                  "invalid type: a sequence, expected a string")},
      {"cancel_print_job", R"({"jobId":null})",
       invalid_at("cancel_print_job", "jobId", "invalid type: null, expected a string")},
      {"generate_pairing_qr", R"({"pairingCode":"ABCD-EFGH","expiresAtMs":"1700000000000"})",
       invalid_at("generate_pairing_qr", "expiresAtMs",
                  "invalid type: string \"1700000000000\", expected i64")},
      {"generate_pairing_qr", R"({"pairingCode":"ABCD-EFGH","expiresAtMs":1700000000000.5})",
       invalid_at("generate_pairing_qr", "expiresAtMs",
                  "invalid type: floating point `1700000000000.5`, expected i64")},
      {"generate_pairing_qr", R"({"pairingCode":"ABCD-EFGH","expiresAtMs":9223372036854775808})",
       invalid_at("generate_pairing_qr", "expiresAtMs",
                  "invalid value: integer `9223372036854775808`, expected i64")},
      {"generate_pairing_qr", R"({"expiresAtMs":1})",
       missing("generate_pairing_qr", "pairingCode")},
      {"revoke_device", R"({"deviceId":null})",
       invalid_at("revoke_device", "deviceId", "invalid type: null, expected a string")},
      // Arguments that are not one JSON object hold no keys.
      {"revoke_device", R"(["d-1"])", missing("revoke_device", "deviceId")},
  };
  // SCOPED_TRACE tags any failure with the command and its arguments, which the error text alone
  // would not identify.
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    expect_error(error(c.command, c.args), c.error);
  }
  // The JSON is cut off, so only the prefix is compared; the parser's wording for a syntax error
  // is not checked here.
  EXPECT_THAT(error("revoke_device", R"({"deviceId":)"),
              StartsWith("invalid args `deviceId` for command `revoke_device`: "));

  // Nothing ran: no printer, no job, no device, no save.
  EXPECT_EQ(ok("list_printers"), "[]");
  // An empty history shows that no failed print_test_receipt case queued a job.
  EXPECT_EQ(ok("list_job_history"), "[]");
  EXPECT_EQ(read_file(registry_file()), printers_before);
  // No save was attempted, so no revoke_device case reached the credential store.
  EXPECT_TRUE(credential->save_attempts().empty());
}

// print_test_receipt ignores the unread printerId, and a null printerRole falls back to the
// receipt role, so the job goes to p-1. That job is the one the history calls below list.
TEST_F(CommandsTest, NullOrAbsentOptionalArgumentsTakeTheirDefaultsAndUnreadKeysAreIgnored) {
  start({dovrel::test::tcp_printer("p-1", "receipt", 9100)});
  EXPECT_THAT(ok("print_test_receipt", R"({"printerRole":null,"printerId":"p-9"})"),
              HasSubstr(R"("printerId":"p-1","role":"receipt")"));
  // Of a key given twice the last counts, as in the page's own JSON.parse.
  for (const std::string args : {R"({})", R"({"printerId":null,"limit":null})",
                                 R"({"limit":0,"limit":null,"extra":{"deep":[1,2]}})"}) {
    // Whenever limit is absent or null, the default applies and the single queued job is listed.
    // In the third text the later null overrides the earlier 0.
    EXPECT_THAT(ok("list_job_history", args), StartsWith(R"([{"id":")")) << args;
  }
  // Here the order is reversed, so the final 0 wins: the limit is zero and the list is empty
  // although a job exists.
  EXPECT_EQ(ok("list_job_history", R"({"limit":null,"limit":0})"), "[]");
  // list_printers reads no argument, so the mistyped id is never decoded and every printer is
  // listed.
  EXPECT_THAT(ok("list_printers", R"({"id":5})"), HasSubstr(R"("id":"p-1")"));
}

// Any command that reads an argument fails on its first key when given a bytes payload, even when
// that key is optional. Commands that read none still succeed.
TEST_F(CommandsTest, ABytesPayloadFailsTheFirstArgumentThatIsTaken) {
  start();
  // Raw bytes, not text: the error shows they are refused as a bytes payload rather than parsed as
  // JSON.
  const shell::CommandArgs bytes = std::vector<std::uint8_t>{0x7b, 0x7d};
  EXPECT_EQ(error("revoke_device", bytes),
            invalid("revoke_device", "deviceId",
                    "command revoke_device expected a value for key deviceId but the IPC call used "
                    "a bytes payload"));
  // printerRole is optional, yet a bytes payload fails it instead of giving it the default it gets
  // when absent.
  EXPECT_EQ(error("print_test_receipt", bytes),
            invalid("print_test_receipt", "printerRole",
                    "command print_test_receipt expected a value for key printerRole but the IPC "
                    "call used a bytes payload"));
  // A command that reads no argument does not look at the payload.
  EXPECT_EQ(ok("list_printers", "[]"), "[]");
  // list_paired_devices reads no argument, so the bytes payload is accepted; no device was paired,
  // hence the empty array.
  auto listed = call("list_paired_devices", bytes);
  ASSERT_TRUE(listed && listed->has_value());
  // listed is an optional holding a Result, hence the double dereference to reach the text.
  EXPECT_EQ(**listed, "[]");
}

// discover_usb_printers gives the same error whatever it is passed: valid arguments, text that is
// not JSON, bytes, or no shared values at all.
TEST_F(CommandsTest, DiscoveryAlwaysFailsWithItsText) {
  start();
  const std::string text =
      "Automatic printer discovery on Windows isn't implemented yet \u2014 enter the printer's "
      "exact Windows queue name manually.";
  EXPECT_EQ(error("discover_usb_printers", "{}"), text);
  EXPECT_EQ(error("discover_usb_printers", R"({"queue":"x","limit":-1})"), text);
  EXPECT_EQ(error("discover_usb_printers", "not json"), text);
  EXPECT_EQ(error("discover_usb_printers", std::vector<std::uint8_t>{1, 2}), text);
  // With the context gone every other command fails on its first shared value, but discovery still
  // answers its text, so it takes none.
  context.reset();
  EXPECT_EQ(error("discover_usb_printers", "{}"), text);
}

// Names match byte for byte. Any difference in case, whitespace or length, or an embedded NUL,
// leaves the call unhandled, and call() checks that no reply came.
TEST_F(CommandsTest, ANameOnlyMatchesByteForByteAndAnUnknownOneIsLeftUnanswered) {
  start();
  for (const std::string name : {"Add_printer", "ADD_PRINTER", "add_printer ", " add_printer",
                                 "add_printer\n", "add", "list_printer", "list_printers_", ""}) {
    // The arguments are complete for add_printer, so a rejection can come only from the name.
    EXPECT_FALSE(call(name, R"({"role":"r","label":"l","target":{"type":"usb","queue_name":"q"}})"))
        << "'" << name << "' was handled";
  }
  // The explicit length 14 keeps the trailing NUL inside the string; built from the literal alone,
  // the string would stop before it and equal list_printers.
  const std::string with_nul("list_printers\0", 14);
  EXPECT_FALSE(call(with_nul, "{}"));
  // The exact name still works, and the rejected add_printer calls left no printer behind.
  EXPECT_EQ(ok("list_printers"), "[]");
}

// A command, its arguments, and the shared value it must name as never registered.
struct MissingValueCase {
  std::string command;
  std::string args;
  std::string parameter;
};

TEST_F(CommandsTest, ASharedValueThatWasNeverRegisteredFailsTheCallNamingItAndTheCommand) {
  start();
  // Keeps the full context so that single shared values can be copied into a partly empty one
  // later.
  const auto all = context;
  const auto never_registered = [](std::string_view parameter, std::string_view command) {
    return fmt::format("shared value `{}` for command `{}` was never registered", parameter,
                       command);
  };

  // Nothing registered: each command names its first shared value, before any argument.
  context.reset();
  // Each command reports its first shared value: registry for the printer commands, queue for the
  // job commands and store for the pairing ones. The empty arguments are never reported, so shared
  // values are taken before any argument.
  const std::vector<MissingValueCase> first = {
      {"add_printer", "{}", "registry"},       {"update_printer", "{}", "registry"},
      {"remove_printer", "{}", "registry"},    {"list_printers", "{}", "registry"},
      {"check_printer_now", "{}", "registry"}, {"print_test_receipt", "{}", "queue"},
      {"list_job_history", "{}", "queue"},     {"cancel_print_job", "{}", "queue"},
      {"start_pairing", "{}", "store"},        {"list_paired_devices", "{}", "store"},
      {"revoke_device", "{}", "store"},
  };
  // Each expected text is built from the case's own command and parameter, so a wrong name in
  // either part fails the comparison.
  for (const MissingValueCase& c : first) {
    EXPECT_EQ(error(c.command, c.args), never_registered(c.parameter, c.command)) << c.command;
  }
  // The QR code takes no shared value.
  EXPECT_THAT(ok("generate_pairing_qr", R"({"pairingCode":"ABCD-EFGH","expiresAtMs":1})"),
              StartsWith("\"data:image/png;base64,"));

  // Only some registered: the first missing one in the command's order.
  context = std::make_shared<ws_server::AgentContext>(
      ws_server::AgentContext{nullptr, all->registry, nullptr, nullptr, all->broadcast});
  // Only registry and broadcast are set, so add_printer gets past registry and names
  // statusManager, the next value it takes.
  EXPECT_EQ(error("add_printer", "{}"), never_registered("statusManager", "add_printer"));
  context->status = all->status;
  // With status back, the next missing value is queue. The arguments are complete, so queue is the
  // only thing this call can fail on.
  EXPECT_EQ(error("add_printer", R"({"role":"r","label":"l","target":["usb","q"]})"),
            never_registered("queue", "add_printer"));
  // list_printers needs only registry, which is present, and the failed add_printer calls left no
  // printer.
  EXPECT_EQ(ok("list_printers"), "[]");
  // The file still holds the empty list that start wrote, so neither failed add_printer saved.
  EXPECT_EQ(read_file(registry_file()), "{\n  \"printers\": []\n}");
}

// The handler is bound to a shared DispatchTargets and reads its context at call time. A context
// set after binding is therefore seen by the next call.
TEST_F(CommandsTest, TheBoundHandlerSeesValuesRegisteredAfterItWasInstalled) {
  start();
  auto shared = std::make_shared<DispatchTargets>();
  // The lanes are set before binding; only the context starts empty.
  shared->lanes.emplace(runtime);
  const shell::CommandHandler handler = bind_dispatch_command(shared);
  const auto start_pairing = [&handler]() -> Result<std::string> {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto reply = promise->get_future();
    EXPECT_TRUE(handler("start_pairing", shell::CommandArgs(std::string("{}")),
                        [promise](Result<std::string> r) { promise->set_value(std::move(r)); }));
    if (reply.wait_for(dovrel::test::kTestDeadline) != std::future_status::ready)
      return fail("no reply");
    return reply.get();
  };

  // With no context yet, start_pairing reports its first shared value, store.
  EXPECT_EQ(start_pairing().error(),
            "shared value `store` for command `start_pairing` was never registered");
  shared->context = context;
  const Result<std::string> answer = start_pairing();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_THAT(*answer, StartsWith(R"({"pairingCode":")"));
  // The bound handler matches names exactly, as dispatch_command does: an unknown name returns
  // false and gets no reply.
  EXPECT_FALSE(handler("Start_pairing", shell::CommandArgs(std::string("{}")),
                       [](Result<std::string>) { ADD_FAILURE() << "answered"; }));
}

// How long a hold below lasts when the test does not end it: a dispatcher that waits for it,
// instead of going on, then fails the test instead of hanging it.
constexpr auto kHoldFallback = std::chrono::seconds(5);

// Something a command may wait for, held from construction until `release` (or the fallback).
class Hold {
 public:
  // `let_go` ends the hold; it runs once, from `release` or from the fallback's thread.
  explicit Hold(std::function<void()> let_go)
      : let_go_(std::move(let_go)), fallback_([this] {
          // The fallback thread starts at construction and waits up to kHoldFallback for a
          // release.
          std::unique_lock lock(mutex_);
          // wait_for with a predicate returns false only when time ran out with released_ still
          // false. In that case the fallback marks the hold released and calls let_go_ itself.
          if (!changed_.wait_for(lock, kHoldFallback, [this] { return released_; })) {
            released_ = true;
            // Unlocked before let_go_ so the callback runs without mutex_ held, just as it does in
            // release.
            lock.unlock();
            let_go_();
          }
        }) {}
  // Releasing first wakes the fallback thread at once, so the join does not sit out the whole
  // kHoldFallback.
  ~Hold() {
    release();
    fallback_.join();
  }
  // Not copyable, because the fallback thread captures this.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void release() {
    {
      std::lock_guard lock(mutex_);
      // exchange lets only the first release go on to let_go_, whether that release comes from
      // here or from the fallback; later calls return at once.
      if (std::exchange(released_, true))
        return;
    }
    // Wakes the fallback thread, whose predicate now sees released_ and exits without calling
    // let_go_.
    changed_.notify_all();
    let_go_();
  }
  // Still held: neither the test nor the fallback has ended it.
  bool held() const {
    // Also false once the fallback has fired, so a test that asserts held() notices that something
    // waited for the hold.
    std::lock_guard lock(mutex_);
    return !released_;
  }

 private:
  std::function<void()> let_go_;
  // mutable so that the const held() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  // Declared last so it is built after the mutex, the condition variable and the flag, which its
  // body uses as soon as it starts.
  std::thread fallback_;
};

// The statuses' write lock, held by a thread of its own as a status pass holds it while it
// probes every printer.
class HeldStatuses {
 public:
  // hold_'s let_go sets let_go_ under mutex_ and wakes the holder thread parked inside
  // statuses.modify.
  explicit HeldStatuses(printers::StatusManager& statuses)
      : hold_([this] {
          std::lock_guard lock(mutex_);
          let_go_ = true;
          changed_.notify_all();
        }) {
    // The constructor returns only once the holder is inside modify, so the write lock is surely
    // taken before any command is sent.
    std::promise<void> taken;
    auto is_taken = taken.get_future();
    holder_ = std::thread([this, &statuses, taken = std::move(taken)]() mutable {
      // The callback runs under the statuses' write lock and blocks until let_go_ is set, keeping
      // the lock that long.
      statuses.modify([&](printers::StatusManager::Map&) {
        taken.set_value();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return let_go_; });
      });
    });
    is_taken.wait();
  }
  // Releasing first unblocks the holder, so the join ends without waiting for the fallback.
  ~HeldStatuses() {
    hold_.release();
    holder_.join();
  }

  void release() { hold_.release(); }
  bool held() const { return hold_.held(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool let_go_ = false;
  // Declared after the members its callback uses and before holder_, which is joined in the
  // destructor body before hold_ is destroyed.
  Hold hold_;
  std::thread holder_;
};

// The replies of calls dispatched one after another without waiting, in the order they came.
class Replies {
 public:
  // Each callback keeps its own reference to the shared state and records the call name with its
  // reply, in the order the replies arrive.
  shell::CommandReply to(std::string call) {
    return [state = state_, call = std::move(call)](Result<std::string> reply) {
      {
        std::lock_guard lock(state->mutex);
        state->came.emplace_back(call, std::move(reply));
      }
      state->changed.notify_all();
    };
  }

  // The reply to `call`, once it came; nothing when it does not come in time.
  std::optional<Result<std::string>> wait(const std::string& call) {
    std::unique_lock lock(state_->mutex);
    const auto found = [&] { return std::ranges::find(state_->came, call, &Came::first); };
    // Waits until the named reply is recorded or kTestDeadline passes. Every reply wakes this wait
    // through the one condition variable, so the predicate searches again each time.
    if (!state_->changed.wait_for(lock, dovrel::test::kTestDeadline,
                                  [&] { return found() != state_->came.end(); }))
      return std::nullopt;
    // Copied out while the lock is still held, so no new reply can grow the vector under the
    // iterator.
    return found()->second;
  }

  // Does not wait: a reply not yet recorded reads as false.
  bool came(const std::string& call) const {
    std::lock_guard lock(state_->mutex);
    return std::ranges::find(state_->came, call, &Came::first) != state_->came.end();
  }

  std::vector<std::string> order() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> calls;
    for (const Came& came : state_->came)
      calls.push_back(came.first);
    return calls;
  }

 private:
  using Came = std::pair<std::string, Result<std::string>>;
  // Shared with the replies, which may come after the test has given up on them.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Came> came;
  };
  // Shared with every callback from to(), so a reply that comes after the Replies object is gone
  // still has somewhere to go.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(CommandsTest, WhileAStatusPassHoldsTheStatusesOnlyThePrinterCommandsWaitInTheirOrder) {
  // Connections to this port are refused, so check_printer_now reports the printer offline.
  const dovrel::test::RefusingPort refusing;
  start({dovrel::test::tcp_printer("p-1", "receipt", refusing.port())});
  Replies replies;
  const auto send = [&](const std::string& call, const std::string& name, std::string args) {
    // Each send must return without blocking on the held lock. If a send blocked, it would return
    // only after the fallback let the lock go, and pass.held() would then be false.
    EXPECT_TRUE(dispatch_command(context, lanes, name, args, replies.to(call))) << name;
  };

  HeldStatuses pass(*statuses);
  send("list 1", "list_printers", "{}");
  send("add", "add_printer", R"({"role":"kitchen","label":"Back","target":["usb","Q"]})");
  send("check", "check_printer_now", R"({"id":"p-1"})");
  send("list 2", "list_printers", "{}");
  // Every other command answers meanwhile, the window's thread having waited for nothing.
  send("pairing", "start_pairing", "{}");
  send("devices", "list_paired_devices", "{}");
  send("history", "list_job_history", "{}");
  send("qr", "generate_pairing_qr", R"({"pairingCode":"ABCD-EFGH","expiresAtMs":1})");
  // These commands do not touch the statuses and must reply while the pass still holds them.
  for (const std::string call : {"pairing", "devices", "history", "qr"}) {
    const auto reply = replies.wait(call);
    ASSERT_TRUE(reply) << call << " never replied";
    EXPECT_TRUE(reply->has_value()) << call << ": " << reply->error();
  }
  // Still held means no dispatch sat waiting until kHoldFallback ended the pass.
  ASSERT_TRUE(pass.held()) << "a dispatch waited for the status pass";
  for (const std::string call : {"list 1", "add", "check", "list 2"})
    EXPECT_FALSE(replies.came(call)) << call << " did not wait for the status pass";

  pass.release();
  // Waiting for list 2 alone is enough, since the printer commands reply in the order sent, which
  // the ElementsAre check confirms.
  const auto second = replies.wait("list 2");
  ASSERT_TRUE(second && second->has_value());
  std::vector<std::string> printer_calls;
  for (const std::string& call : replies.order()) {
    if (call.starts_with("list") || call == "add" || call == "check")
      printer_calls.push_back(call);
  }
  EXPECT_THAT(printer_calls, ElementsAre("list 1", "add", "check", "list 2"));
  // list 1 ran before add and saw only p-1; list 2 ran after it and saw both printers.
  EXPECT_EQ(nlohmann::json::parse(replies.wait("list 1")->value()).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(**second).size(), 2u);
  // The probe hit the refusing port, so the check answers offline with a reason.
  EXPECT_THAT(replies.wait("check")->value(), StartsWith(R"({"state":"offline","reason":)"));
}

// A device is paired first so that revoke_device has something to remove and must save to the
// credential store, which the test then holds.
TEST_F(CommandsTest, ASaveThatWaitsOnTheCredentialStoreHoldsUpOnlyThePairingCommands) {
  start();
  const auto code = pairing->generate_pairing_code();
  const auto device = pairing->redeem_pairing_code(code.pairing_code, std::nullopt, std::nullopt,
                                                   std::string("Till 1"));
  ASSERT_TRUE(device.has_value()) << device.error();
  Replies replies;
  const auto send = [&](const std::string& call, const std::string& name, std::string args) {
    EXPECT_TRUE(dispatch_command(context, lanes, name, args, replies.to(call))) << name;
  };

  // Saves block from here on; the Hold lifts that when the test releases it or when kHoldFallback
  // passes.
  credential->hold_saves(true);
  Hold saves([this] { credential->hold_saves(false); });
  send("revoke", "revoke_device", fmt::format(R"({{"deviceId":"{}"}})", device->device_id));
  // Still held right after the send shows dispatch_command returned without waiting on the save.
  ASSERT_TRUE(saves.held()) << "the dispatch of revoke_device waited for the credential store";
  // Waits until revoke's save is actually blocked, so the next commands are sent while the pairing
  // work is stuck.
  ASSERT_TRUE(credential->wait_for_held_save(dovrel::test::kTestDeadline));
  send("devices", "list_paired_devices", "{}");
  send("printers", "list_printers", "{}");
  // p-9 is not registered, so check answers Unknown printer without any probe.
  send("check", "check_printer_now", R"({"id":"p-9"})");
  EXPECT_EQ(replies.wait("printers"), Result<std::string>("[]"));
  EXPECT_EQ(replies.wait("check"), Result<std::string>(fail("Unknown printer")));
  ASSERT_TRUE(saves.held()) << "a dispatch waited for the credential store";
  EXPECT_FALSE(replies.came("revoke"));
  // list_paired_devices has not replied either: it waits behind revoke.
  EXPECT_FALSE(replies.came("devices"));

  saves.release();
  EXPECT_EQ(replies.wait("devices"), Result<std::string>("[]"));
  // revoke finishes once its save goes through and answers the text null.
  EXPECT_EQ(replies.wait("revoke"), Result<std::string>("null"));
  const std::vector<std::string> order = replies.order();
  // revoke replied before devices, so the empty device list was read after the device had been
  // removed.
  EXPECT_LT(std::ranges::find(order, "revoke"), std::ranges::find(order, "devices"));
}

}  // namespace
}  // namespace dovrel::app::test
