/*
 * Keeps one running agent per user and identifier. claim_single_instance takes a non-blocking
 * flock on a lock file in the chosen directory. The holder binds a Unix socket beside it and
 * becomes the PrimaryInstance. A later start instead connects to that socket, sends its working
 * directory and arguments, and waits for a one-byte acknowledgement, retrying until a deadline
 * while the holder is not yet listening or is ending. The primary's thread reads each hand-over
 * from a peer of the same user and acknowledges it until stop_answering is called, then passes it
 * to the callback. Destruction closes the listener before it releases the lock.
 */
#include "shell/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "core/fd_io.hpp"
#include "core/os_error.hpp"

namespace dovrel::shell {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The byte the agent sends after taking a hand-over; any other first byte counts as no answer.
constexpr std::uint8_t kAck = 0x06;
// A hand-over larger than this is refused; a command line is far smaller.
constexpr std::uint32_t kMaxLaunchBytes = 1 << 20;
// The wait between one round of lock attempt and hand-over and the next.
constexpr std::chrono::milliseconds kRetryPause{20};
// How long the agent waits for a connected peer to finish sending its launch.
constexpr std::chrono::seconds kPeerReadTimeout{2};

std::string os_failure(std::string_view what, const fs::path& path, int error_number) {
  return fmt::format("{} {}: {}", what, path.string(), os_error_text(error_number));
}

// sun_path must hold the path and its NUL terminator. A path of sizeof(sun_path) bytes or more is
// refused rather than cut short, because a shortened path would name another socket.
std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path))
    return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Who is at the other end: for a start that connected, the agent that listens.
std::optional<ucred> peer_credentials(int fd) {
  // SO_PEERCRED reports the pid, uid and gid the other end had when the connection was made; both
  // sides use it to compare users.
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::nullopt;
  return credentials;
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  // A zero timeval switches SO_RCVTIMEO off, so a deadline that has already passed becomes 1 ms
  // instead of an unlimited wait.
  if (timeout < std::chrono::milliseconds(1))
    timeout = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Big-endian, most significant byte first: 258 is written as the bytes 00 00 01 02.
void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xff);
}

// The working directory and then the arguments, each as a 4-byte big-endian length and its
// bytes, after the count of texts.
std::string encode_launch(const Launch& launch) {
  // Example: cwd "/h" with args {"app"} gives a count of 2, then length 2 and "/h", then length 3
  // and "app": 17 bytes.
  std::string out;
  append_u32(out, static_cast<std::uint32_t>(launch.args.size() + 1));
  append_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  for (const auto& arg : launch.args) {
    append_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  return out;
}

std::optional<std::uint32_t> read_u32(int fd) {
  unsigned char bytes[4];
  if (!read_all(fd, bytes, sizeof(bytes)))
    return std::nullopt;
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::optional<Launch> read_launch(int fd) {
  const auto count = read_u32(fd);
  // A count of zero is refused because the cwd text must be present. Each text needs at least its
  // 4-byte length, so more than kMaxLaunchBytes / 4 texts could not fit.
  if (!count || *count == 0 || *count > kMaxLaunchBytes / 4)
    return std::nullopt;
  std::uint32_t total = 0;
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto length = read_u32(fd);
    // The check is a subtraction so that it cannot overflow: total never exceeds kMaxLaunchBytes,
    // so the right side never wraps.
    if (!length || *length > kMaxLaunchBytes - total)
      return std::nullopt;
    total += *length;
    std::string text(*length, '\0');
    if (!read_all(fd, text.data(), text.size()))
      return std::nullopt;
    texts.push_back(std::move(text));
  }
  Launch launch;
  // The count was checked to be at least 1, so front() exists; the texts after it are the
  // arguments.
  launch.cwd = std::move(texts.front());
  launch.args.assign(std::make_move_iterator(texts.begin() + 1),
                     std::make_move_iterator(texts.end()));
  return launch;
}

Result<UniqueFd> open_lock_file(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link at the path, and a newly created lock is readable and
  // writable by its owner only.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0)
    return fail(os_failure("cannot open the single-instance lock", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return fail(os_failure("cannot look at the single-instance lock", path, errno));
  // A lock that is not a regular file, or that another uid owns, is refused rather than locked.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid())
    return fail(fmt::format("the single-instance lock {} belongs to another user", path.string()));
  return fd;
}

Result<UniqueFd> bind_listener(const fs::path& path) {
  const auto address = socket_address(path);
  if (!address)
    return fail(fmt::format("the single-instance socket path {} is too long", path.string()));
  // Whatever stands at the path was left by an agent that no longer holds the lock.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(os_failure("cannot remove the stale socket", path, errno));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return fail(os_failure("cannot create the single-instance socket", path, errno));
  // Created with no access for others from the start, then made sure of.
  const mode_t old_mask = ::umask(0177);
  const int bound =
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  // bind's errno is kept before any other call runs, so the error reported is bind's own.
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0)
    return fail(os_failure("cannot bind the single-instance socket", path, bind_error));
  // chmod sets 0600 whatever the process mask did; the listen backlog is 16 pending connections.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0)
    return fail(os_failure("cannot listen on the single-instance socket", path, errno));
  return fd;
}

// Ending: the agent took the hand-over and closed the connection without an answer, as one
// does whose end has begun.
enum class Reach { Acknowledged, Ending, NotListening, Failed };

// agent_pid is filled only for Acknowledged, and error only for Failed.
struct ReachResult {
  Reach outcome;
  std::string error{};
  std::optional<pid_t> agent_pid{};
};

// Makes one attempt. A connect that fails means no agent is listening yet, so the caller retries.
// The listener must belong to this user before anything is sent. A failed send, a timeout, or a
// first byte other than kAck also count as NotListening.
ReachResult hand_over(const fs::path& path, const Launch& launch, Clock::time_point deadline) {
  const auto address = socket_address(path);
  if (!address)
    return {Reach::Failed,
            fmt::format("the single-instance socket path {} is too long", path.string())};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return {Reach::Failed, os_failure("cannot create a socket", path, errno)};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return {Reach::NotListening, {}};
  const auto peer = peer_credentials(fd.get());
  if (!peer || peer->uid != ::getuid())
    return {Reach::Failed,
            fmt::format("the single-instance socket {} belongs to another user", path.string())};
  if (!send_all(fd.get(), encode_launch(launch)))
    return {Reach::NotListening, {}};
  set_receive_timeout(
      fd.get(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  // The agent closes the connection once it has answered, or at once when it will not.
  const auto answer = read_to_end(fd.get());
  // The connection closed with no byte at all: the agent read the launch but will not answer.
  if (answer && answer->empty())
    return {Reach::Ending, {}};
  if (!answer || static_cast<std::uint8_t>(answer->front()) != kAck)
    return {Reach::NotListening, {}};
  // A process of another namespace is named 0.
  return {Reach::Acknowledged, {}, peer->pid > 0 ? std::optional(peer->pid) : std::nullopt};
}

}  // namespace

// /proc/self/cmdline holds the arguments separated by NULs. "app\0--x\0" gives {"app", "--x"}, and
// the final NUL adds no empty argument because start then reaches the end. When the working
// directory cannot be found, cwd stays empty.
Launch this_process_launch() {
  Launch launch;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    launch.args.push_back(all.substr(start, end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  std::error_code error;
  launch.cwd = fs::current_path(error).string();
  return launch;
}

// XDG_RUNTIME_DIR is used only when it is absolute; otherwise the system temp directory is used,
// or "/tmp" when that lookup fails.
fs::path single_instance_dir() {
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    fs::path dir(runtime);
    if (dir.is_absolute())
      return dir;
  }
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : temp;
}

PrimaryInstance::PrimaryInstance(UniqueFd lock_fd, UniqueFd listen_fd, fs::path socket_path)
    : lock_fd_(std::move(lock_fd)),
      listen_fd_(std::move(listen_fd)),
      socket_path_(std::move(socket_path)) {}

PrimaryInstance::~PrimaryInstance() {
  // Wakes the accepting thread: accept on a listener that was shut down returns at once.
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  // The join waits for serve to return, including any on_launch still running, so the thread never
  // uses a descriptor closed below.
  if (thread_.joinable())
    thread_.join();
  ::unlink(socket_path_.c_str());
  // The lock last: a successor that takes it binds a socket of its own at the path.
  listen_fd_.reset();
  lock_fd_.reset();
}

// The thread captures this, so it must be started once; the destructor's join keeps it from
// outliving the object.
void PrimaryInstance::listen(std::function<void(Launch)> on_launch) {
  thread_ = std::thread([this, on_launch = std::move(on_launch)] { serve(on_launch); });
}

// Afterwards, hand-overs are still read but closed with no byte. Senders take that as Ending and
// keep retrying, so one of them can take the lock once this instance releases it.
void PrimaryInstance::stop_answering() {
  std::lock_guard lock(answer_mutex_);
  answering_ = false;
}

void PrimaryInstance::serve(const std::function<void(Launch)>& on_launch) {
  for (;;) {
    // Interrupted or resource-short accepts are retried; any other failure, such as the one after
    // the destructor's shutdown, ends the thread.
    UniqueFd peer(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM)
        continue;
      return;  // shut down
    }
    const auto credentials = peer_credentials(peer.get());
    // A peer of another user is dropped without an answer.
    if (!credentials || credentials->uid != ::getuid())
      continue;
    set_receive_timeout(peer.get(), kPeerReadTimeout);
    auto launch = read_launch(peer.get());
    if (!launch)
      continue;
    {
      // The check and the send are made under the same mutex as stop_answering, so once
      // stop_answering returns no further acknowledgement goes out.
      std::lock_guard lock(answer_mutex_);
      if (!answering_)
        continue;
      const char ack = static_cast<char>(kAck);
      ::send(peer.get(), &ack, 1, MSG_NOSIGNAL);
    }
    // The connection is closed before the callback runs, so the sender's wait ends at once.
    // on_launch runs on this thread, so the next hand-over waits until it returns.
    peer.reset();
    on_launch(std::move(*launch));
  }
}

Result<InstanceClaim> claim_single_instance(std::string_view identifier, const Launch& launch,
                                            const SingleInstanceOptions& options) {
  // Example: identifier "app" for uid 1000 gives "app-1000.lock" and "app-1000.sock" in
  // options.dir.
  const std::string stem = fmt::format("{}-{}", identifier, ::getuid());
  const fs::path lock_path = options.dir / (stem + ".lock");
  const fs::path socket_path = options.dir / (stem + ".sock");
  auto lock = open_lock_file(lock_path);
  if (!lock)
    return std::unexpected(lock.error());

  const auto first_try = Clock::now();
  auto deadline = first_try + options.reach_timeout;
  for (;;) {
    // lock_fd_ holds the lock for the PrimaryInstance's lifetime, and it is released when that
    // descriptor closes.
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = bind_listener(socket_path);
      if (!listener)
        return std::unexpected(listener.error());
      return InstanceClaim(
          std::make_unique<PrimaryInstance>(std::move(*lock), std::move(*listener), socket_path));
    }
    // EWOULDBLOCK means another process holds the lock, and EINTR is simply retried; any other
    // error ends the claim.
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail(os_failure("cannot lock", lock_path, errno));
    // Each round tries the lock first, so if the agent exits between rounds this start becomes the
    // primary instead.
    const ReachResult reached = hand_over(socket_path, launch, deadline);
    if (reached.outcome == Reach::Acknowledged)
      return InstanceClaim(HandedOver{reached.agent_pid});
    if (reached.outcome == Reach::Failed)
      return fail(reached.error);
    if (reached.outcome == Reach::Ending)
      deadline = std::max(deadline, first_try + options.ending_wait);
    if (Clock::now() >= deadline)
      return fail(fmt::format("another {} is running but does not answer on {}", identifier,
                              socket_path.string()));
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace dovrel::shell
