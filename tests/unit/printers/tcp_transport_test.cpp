#include "printers/tcp_transport.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp_sink.hpp"

namespace dovrel::printers {
namespace {

using test::TcpSink;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The probe's reason for a printer it cannot reach; nothing when it can.
std::optional<std::string> reason_of(const Status& probed) {
  return probed ? std::nullopt : std::optional<std::string>(probed.error());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937 generator(42);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// A socket bound to an ephemeral loopback port that never listens: connects to the port
// are refused for as long as it lives, and nobody else can take the port meanwhile.
class RefusingPort {
 public:
  explicit RefusingPort(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listener with a backlog of 0 that never accepts, so its queue of finished handshakes
// fills up. With `filled`, further connects are left hanging (their SYNs dropped);
// without, each connect completes and sits in the queue, where nothing ever reads its data.
class NeverAccepting {
 public:
  explicit NeverAccepting(bool filled) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address_);
    // A small receive buffer (inherited by the queued connections) fills at once and stops
    // the kernel from growing it while a send waits.
    const int receive_buffer = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address_), length), 0);
    EXPECT_EQ(::listen(listener_, filled ? 0 : 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
    if (!filled)
      return;
    // Connect until one hangs for a whole second; every connect after it hangs as well.
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) == 0)
        continue;
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, 1000) == 0)
        return;
    }
    ADD_FAILURE() << "the listener's backlog did not fill";
  }
  ~NeverAccepting() {
    for (int fd : fillers_)
      ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return ntohs(address_.sin_port); }

 private:
  int listener_ = -1;
  sockaddr_in address_{};
  std::vector<int> fillers_;
};

TEST(TcpTransport, DeliversTheBytesUnchangedOnOneConnection) {
  std::vector<std::uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i)
    every_byte[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::vector<std::uint8_t>> payloads{bytes_of("\x1b@Hello\n\x1dV\x41\x03"),
                                                        every_byte, random_bytes(6 * 1024 * 1024)};
  for (const auto& payload : payloads) {
    TcpSink sink;
    TcpTransport transport("127.0.0.1", sink.port());
    ASSERT_TRUE(transport.send(payload).has_value()) << payload.size() << " bytes";
    const auto received = sink.wait_for_closed(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == text_of(payload)) << payload.size() << " bytes";
  }
}

TEST(TcpTransport, EmptyBufferOpensAndClosesAConnection) {
  TcpSink sink;
  TcpTransport transport("127.0.0.1", sink.port());
  EXPECT_TRUE(transport.send({}).has_value());
  const auto received = sink.wait_for_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "");
}

TEST(TcpTransport, ProbeConnectsAndSendsNothing) {
  TcpSink sink;
  TcpTransport transport("127.0.0.1", sink.port());
  EXPECT_EQ(reason_of(transport.probe()), std::nullopt);
  const auto received = sink.wait_for_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "");
}

TEST(TcpTransport, RefusedConnectGivesTheSystemTextWithItsCode) {
  RefusingPort refusing;
  TcpTransport transport("127.0.0.1", refusing.port());
  const std::string expected = "could not connect to 127.0.0.1:" + std::to_string(refusing.port()) +
                               " — Connection refused (os error 111)";
  EXPECT_EQ(reason_of(transport.probe()), expected);
  const auto sent = transport.send(bytes_of("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), expected);
}

TEST(TcpTransport, ConnectGivesUpAfterThreeSeconds) {
  NeverAccepting hanging(/*filled=*/true);
  TcpTransport transport("127.0.0.1", hanging.port());
  const std::string expected = "could not connect to 127.0.0.1:" + std::to_string(hanging.port()) +
                               " — connection timed out";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reason_of(transport.probe()), expected);
  // Not a timing test: only proof that the connect did wait rather than fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

TEST(TcpTransport, SendToAPeerThatNeverReadsTimesOut) {
  // The connect completes in the kernel, but nothing reads: once the buffers are full a
  // send waits 5 s and fails. A call that still moved a few bytes before its 5 s ran out
  // returns them and the next call waits again, so this takes 10 to 15 s here.
  NeverAccepting stalled(/*filled=*/false);
  TcpTransport transport("127.0.0.1", stalled.port());
  const auto sent = transport.send(std::vector<std::uint8_t>(64 * 1024 * 1024));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "write failed: Resource temporarily unavailable (os error 11)");
}

TEST(TcpTransport, PeerThatClosesEarlyGivesWriteFailedAndNoSignal) {
  // The peer takes the connection and resets it while the bytes flow; without MSG_NOSIGNAL the next
  // send would raise SIGPIPE and end this test process.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread closer([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    // Reset only once the bytes flow, so that the connect itself has surely succeeded.
    char first[1];
    [[maybe_unused]] const auto got = ::recv(fd, first, sizeof first, 0);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
  });
  TcpTransport transport("127.0.0.1", ntohs(address.sin_port));
  const auto sent = transport.send(std::vector<std::uint8_t>(64 * 1024 * 1024));
  closer.join();
  ::close(listener);
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error(), StartsWith("write failed: "));
  EXPECT_THAT(sent.error(),
              testing::AnyOf(HasSubstr("(os error 32)"), HasSubstr("(os error 104)")));
}

// The lookup runs in a child process inside a network namespace of its own, which has no
// route anywhere: the resolver fails at once and no query leaves this machine. Without root
// the namespace comes with a user namespace of its own, where the child may make it.
TEST(TcpTransport, UnresolvableNameGivesTheResolverText) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    std::string report;
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      report = "skip";
    } else {
      TcpTransport transport("no-such-host.invalid", 9100);
      const auto reason = reason_of(transport.probe());
      const auto sent = transport.send(bytes_of("x"));
      report = reason.value_or("reachable?") + "\n" +
               (sent.has_value() ? std::string("sent?") : sent.error());
    }
    [[maybe_unused]] auto written = write(pipe_fds[1], report.data(), report.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, n);
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  if (report == "skip")
    GTEST_SKIP() << "no network namespace can be made here";

  const std::string prefix = "could not resolve no-such-host.invalid:9100 \u2014 ";
  const auto newline = report.find('\n');
  ASSERT_NE(newline, std::string::npos) << report;
  const std::string reason = report.substr(0, newline);
  EXPECT_THAT(reason, StartsWith(prefix));
  EXPECT_GT(reason.size(), prefix.size());
  EXPECT_EQ(report.substr(newline + 1), reason);  // send fails with the same text
}

TEST(TcpTransport, Ipv6LiteralIsUsedDirectlyAndShownWithoutBrackets) {
  if (!test::ipv6_loopback_available())
    GTEST_SKIP() << "no IPv6 loopback here";
  TcpSink sink("::1");
  TcpTransport reachable("::1", sink.port());
  EXPECT_EQ(reason_of(reachable.probe()), std::nullopt);
  ASSERT_TRUE(reachable.send(bytes_of("over v6")).has_value());
  const auto received = sink.wait_for_closed(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], "over v6");

  RefusingPort refusing(AF_INET6);
  TcpTransport refused("::1", refusing.port());
  EXPECT_EQ(reason_of(refused.probe()),
            "could not connect to ::1:" + std::to_string(refusing.port()) +
                " — Connection refused (os error 111)");
}

TEST(TcpTransport, NamesGoThroughTheResolver) {
  TcpSink sink;
  TcpTransport transport("localhost", sink.port());
  // /etc/hosts may list ::1 first where the sink only listens on 127.0.0.1: then the first
  // address is refused, which also shows that no second address is tried.
  const auto reason = reason_of(transport.probe());
  if (reason) {
    EXPECT_EQ(*reason, "could not connect to localhost:" + std::to_string(sink.port()) +
                           " — Connection refused (os error 111)");
  }
}

}  // namespace
}  // namespace dovrel::printers
