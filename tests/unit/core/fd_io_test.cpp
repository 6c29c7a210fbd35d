#include "core/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace dovrel {
namespace {

using test::TempDir;
using test::write_file;

struct Ends {
  UniqueFd read;
  UniqueFd write;
};

Ends make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Ends make_socket_pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Bytes that differ from one position to the next, so that a lost or repeated piece shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7919) >> 3);
  return bytes;
}

std::atomic<int> signals_caught{0};

// A handler installed without SA_RESTART, so that the signal breaks off a blocked read or
// write: with EINTR when nothing had moved yet, else with a short count.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { signals_caught.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

struct Channel {
  const char* name;
  Ends (*make)();
  Status (*put)(int, std::string_view);
};

const Channel kChannels[] = {
    {"write_all on a pipe", make_pipe, write_all},
    {"send_all on a socket", make_socket_pair, send_all},
};

TEST(FdIo, EveryByteGoesThroughInOrderWhileSignalsBreakOffTheCalls) {
  const InterruptingSignal handler;
  // Many times what the pipe or the socket holds, so that both sides block again and again.
  const std::string sent = pattern(2 << 20);
  for (const Channel& channel : kChannels) {
    SCOPED_TRACE(channel.name);
    Ends ends = channel.make();
    signals_caught = 0;
    std::atomic<bool> done{false};
    Status wrote;
    std::thread writer([&] {
      wrote = channel.put(ends.write.get(), sent);
      ends.write.reset();
    });
    const pthread_t reader = ::pthread_self();
    std::thread pester([&, target = writer.native_handle()] {
      while (!done.load()) {
        ::pthread_kill(target, SIGUSR1);
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    // The reader starts once the signals come, so that they fall on the transfer.
    while (signals_caught.load() == 0)
      std::this_thread::yield();
    std::string received(sent.size(), '\0');
    const Status read = read_all(ends.read.get(), received.data(), received.size());
    if (!read)  // takes the rest, so that the writer is not left blocked
      static_cast<void>(read_to_end(ends.read.get()));
    // The writer is joined last: until then its thread may still be signalled.
    done = true;
    pester.join();
    writer.join();

    EXPECT_TRUE(wrote) << wrote.error();
    EXPECT_TRUE(read) << read.error();
    EXPECT_TRUE(received == sent);
  }
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;  // no filter written for it: the test is skipped
#endif

// Runs `body` on a thread of its own on which the kernel answers every write(2) and
// sendto(2) on `fd` with 0 without doing it: a call that takes no byte, as no ordinary file
// gives on demand. The filter ends with the thread.
void with_writes_taking_nothing(int fd, const std::function<void()>& body) {
  std::thread([&] {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendto, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter), 0);
    body();
  }).join();
}

TEST(FdIo, AWriteThatTakesNoByteFailsInsteadOfTryingForEver) {
  if (kAuditArch == 0)
    GTEST_SKIP() << "no seccomp filter written for this architecture";
  for (const Channel& channel : kChannels) {
    SCOPED_TRACE(channel.name);
    Ends ends = channel.make();
    Status wrote;
    with_writes_taking_nothing(ends.write.get(),
                               [&] { wrote = channel.put(ends.write.get(), "receipt"); });
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), "failed to write whole buffer");
  }
}

TEST(FdIo, FailuresCarryTheSystemsText) {
  Ends pipe = make_pipe();
  ASSERT_TRUE(write_all(pipe.write.get(), "abc"));
  pipe.write.reset();
  char five[5];
  const Status ended = read_all(pipe.read.get(), five, sizeof five);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "failed to fill whole buffer");

  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  const Status no_space = write_all(full.get(), "abc");
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error(), "No space left on device (os error 28)");

  Ends socket = make_socket_pair();
  socket.read.reset();
  // A peer that has gone is an error here, not a SIGPIPE that ends the test program.
  const Status gone = send_all(socket.write.get(), "abc");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Broken pipe (os error 32)");

  TempDir dir;
  const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto listing = read_to_end(directory.get());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "Is a directory (os error 21)");
}

TEST(FdIo, ReadsToTheEndFromThePositionOrFromAnOffsetLeavingThePosition) {
  TempDir dir;
  // Past several reads' worth, and not a multiple of any.
  const std::string content = pattern(300'001);
  write_file(dir / "file", content);
  const UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));

  ASSERT_EQ(::lseek(file.get(), 100, SEEK_SET), 100);
  EXPECT_EQ(read_to_end_at(file.get(), 0), content);
  EXPECT_EQ(read_to_end_at(file.get(), 200'000), content.substr(200'000));
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 100);
  EXPECT_EQ(read_to_end(file.get()), content.substr(100));
  EXPECT_EQ(read_to_end(file.get()), "");
}

}  // namespace
}  // namespace dovrel
