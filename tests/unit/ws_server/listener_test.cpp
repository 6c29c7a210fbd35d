// The listener and its accept loop on a bad day: a restart while the last session's
// connection waits out TIME_WAIT, and a process out of descriptors.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "server_fixture.hpp"
#include "support/socket_address.hpp"
#include "ws_server/accept_backoff.hpp"

namespace dovrel::ws_server {
namespace {

using namespace std::chrono_literals;
using dovrel::test::WsTestClient;
using ws_test::frame;
using ws_test::kTestOrigin;
using ws_test::listening_line;

// Whether a connection of 127.0.0.1:port waits out TIME_WAIT.
bool in_time_wait(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (local_address == local && state == "06")
      return true;
  }
  return false;
}

// A page's whole session that the agent ends: pairing, auth, logout, then the agent's Close.
void run_session(ws_test::Agent& agent, std::uint16_t port) {
  const pairing::RedeemedDevice device = agent.pair_device();
  WsTestClient page(port);
  ASSERT_THAT(page.handshake(kTestOrigin), ::testing::StartsWith("HTTP/1.1 101"));
  page.send_text(frame("auth", "a", fmt::format(R"({{"token":"{}"}})", device.token)));
  ASSERT_THAT(page.read_text().value_or(""), ::testing::HasSubstr("auth_ok"));
  page.send_text(frame("logout", "bye"));
  ASSERT_THAT(page.read_text().value_or(""), ::testing::HasSubstr("logged_out"));
  EXPECT_TRUE(page.read_until_closed());
}

TEST(Listener, ARestartRightAfterASessionListensOnTheSamePortWhichNoLiveListenerShares) {
  logging::testing::CapturedLogs logs;
  const std::uint16_t port = dovrel::test::free_loopback_port();
  const std::uint16_t spare = dovrel::test::free_loopback_port();
  {
    ws_test::Agent before;
    ws_test::spawn_server(before, ServerOptions{{port}, ws_test::quiet_settings()});
    ASSERT_TRUE(logs.wait_for(listening_line(port), dovrel::test::kTestDeadline));
    // A second agent started meanwhile does not take the port from the one listening.
    ws_test::spawn_server(before, ServerOptions{{port, spare}, ws_test::quiet_settings()});
    ASSERT_TRUE(logs.wait_for(listening_line(spare), dovrel::test::kTestDeadline));

    run_session(before, port);
    // The agent closed first, so its end of the connection stays in TIME_WAIT.
    ASSERT_TRUE(dovrel::test::eventually([&] { return in_time_wait(port); }));
  }  // the agent ends, and its listeners with it

  ws_test::Agent after;
  ws_test::spawn_server(after, ServerOptions{{port, spare}, ws_test::quiet_settings()});
  ASSERT_TRUE(dovrel::test::eventually(
      [&] { return logs.count(listening_line(port)) + logs.count(listening_line(spare)) >= 3; }));
  EXPECT_EQ(logs.count(listening_line(port)), 2u);
  EXPECT_EQ(logs.count("port unavailable"), 1u);  // only the second listener's, above
  EXPECT_TRUE(in_time_wait(port));
  WsTestClient page(port);
  EXPECT_THAT(page.handshake(kTestOrigin), ::testing::StartsWith("HTTP/1.1 101"));
}

// Takes every descriptor the process may still open, under a limit lowered for the purpose,
// and gives them all back when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    held_.reserve(lowered.rlim_cur);
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd)
        break;
      held_.push_back(std::move(fd));
    }
  }
  ~DescriptorsExhausted() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<UniqueFd> held_;
};

// The suppressed count of the line that says accept works again; nothing when there is none.
std::optional<std::uint64_t> suppressed_count(const logging::testing::CapturedLogs& logs) {
  static const std::regex form(".*accept\\(\\) works again suppressed=([0-9]+)$");
  for (const std::string& line : logs.lines()) {
    std::smatch match;
    if (std::regex_match(line, match, form))
      return std::stoull(match[1]);
  }
  return std::nullopt;
}

using AcceptFailures = ws_test::ServerTest;

TEST_F(AcceptFailures, PauseAndAreLoggedSparinglyUntilAcceptWorksAgain) {
#ifdef DOVREL_UBSAN_NEEDS_DESCRIPTORS
  GTEST_SKIP() << "the undefined-behaviour sanitizer cannot run its checks without descriptors";
#endif
  start();
  // Made while a descriptor is still free, connected once none is: it waits in the listen
  // queue, and every accept of it fails.
  const UniqueFd early(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(early);
  std::optional<dovrel::test::SocketAddress> address =
      dovrel::test::socket_address("127.0.0.1", port);
  {
    DescriptorsExhausted exhausted;
    ASSERT_EQ(::connect(early.get(), address->get(), address->length), 0);
    ASSERT_TRUE(wait_for("accept() failed"));
    // Long enough for a loop without pause to write thousands of lines.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs.count("accept() failed"), 1u);
  }

  // The waiting connection is taken as soon as accept works again, and so is a later one.
  ASSERT_TRUE(wait_for("TCP connection accepted"));
  WsTestClient later(port);
  EXPECT_THAT(later.handshake(kTestOrigin), ::testing::StartsWith("HTTP/1.1 101"));
  EXPECT_THAT(dovrel::test::lines_with(logs, "accept() failed"),
              ::testing::ElementsAre("ERROR dovrel_print_agent_lib::ws_server: accept() failed "
                                     "error=Too many open files (os error 24)"));
  // The failures after the first went unlogged, and were few: each one paused longer.
  const std::optional<std::uint64_t> suppressed = suppressed_count(logs);
  ASSERT_TRUE(suppressed);
  EXPECT_GE(*suppressed, 1u);
  EXPECT_LE(*suppressed, 20u);
}

TEST(AcceptBackoff, PausesLongerAfterEachFailureUpToASecondAndLogsOnceAMinute) {
  using Clock = AcceptBackoff::Clock;
  AcceptBackoff backoff;
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<bool> logged;
  std::uint64_t suppressed_at_the_minute = 0;
  for (int i = 0; i < 70; ++i) {
    const AcceptBackoff::Failure failure = backoff.failed(now);
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(failure.pause));
    logged.push_back(failure.logged);
    if (failure.logged && i > 0)
      suppressed_at_the_minute = failure.suppressed;
    now += failure.pause;
  }
  EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 9),
            (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms,
                                                    1000ms, 1000ms}));
  EXPECT_EQ(pauses.back(), 1000ms);
  // The first failure, then the first one a minute after it: 1.27 s of growing pauses, then
  // 59 pauses of a second.
  std::vector<int> logged_at;
  for (int i = 0; i < 70; ++i) {
    if (logged[i])
      logged_at.push_back(i);
  }
  EXPECT_EQ(logged_at, (std::vector<int>{0, 66}));
  EXPECT_EQ(suppressed_at_the_minute, 65u);

  // Success ends the run and tells how many went unlogged since the last line.
  EXPECT_EQ(backoff.succeeded(), std::optional<std::uint64_t>(3));
  EXPECT_EQ(backoff.succeeded(), std::nullopt);
  const AcceptBackoff::Failure fresh = backoff.failed(now);
  EXPECT_EQ(fresh.pause, AcceptBackoff::kFirstPause);
  EXPECT_TRUE(fresh.logged);
  EXPECT_EQ(fresh.suppressed, 0u);
  EXPECT_EQ(backoff.succeeded(), std::nullopt);  // a single failure was logged already
}

}  // namespace
}  // namespace dovrel::ws_server
