#include "support/private_cupsd.hpp"

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.hpp"
#include "support/child_process.hpp"

extern char** environ;

namespace dovrel::test {

namespace fs = std::filesystem;

namespace {

// Stores each job's bytes as <dir>/job-<id>.bin, where <dir> is the device URI's path;
// the file appears by rename only once complete. A raw queue hands the backend the spool
// file's name as its sixth argument instead of the bytes on standard input.
constexpr std::string_view kBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'direct dovrelsink "Unknown" "Dovrel test sink"'
  exit 0
fi
dir="${DEVICE_URI#dovrelsink:}"
[ -f "$dir/messages" ] && cat "$dir/messages" >&2
if [ $# -ge 6 ]; then cat "$6" > "$dir/.job-$1" || exit 1
else cat > "$dir/.job-$1" || exit 1
fi
mv "$dir/.job-$1" "$dir/job-$1.bin"
)";

// Where the program `name` is: on PATH, else in the system's own folders, which a normal
// user's PATH on Debian leaves out although cupsd and the administration commands live there.
std::optional<std::string> find_cups_program(const std::string& name) {
  if (auto found = find_program(name))
    return found;
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    const std::string candidate = dir + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// Runs a program with its output appended to `log`; its exit status, or -1.
int run(const std::vector<std::string>& args, const fs::path& log, pid_t* started = nullptr) {
  const auto program = find_cups_program(args.at(0));
  if (!program)
    return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  if (started != nullptr) {
    *started = pid;
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool accepts_connections(const fs::path& socket_path) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

PrivateCupsd::PrivateCupsd() {
  // cupsd lets the members of SystemGroup administer it; over its Unix socket it knows the
  // caller by the peer's credentials, so the invoking user's own group makes lpadmin and
  // cupsdisable work for whoever runs the tests (for root it is root's group, as before).
  const group* own_group = ::getgrgid(::getegid());
  if (own_group == nullptr)
    throw std::runtime_error("PrivateCupsd: the effective group has no name for SystemGroup");
  const std::string system_group = own_group->gr_name;
  const fs::path root = dir_.path();
  for (const char* sub :
       {"conf", "spool", "tmp", "cache", "state", "log", "bin/backend", "queues"}) {
    fs::create_directories(root / sub);
  }
  // cupsd wants the usual ServerBin folders; only the backends are the tests' own.
  for (const auto& entry : fs::directory_iterator("/usr/lib/cups")) {
    if (entry.path().filename() != "backend") {
      fs::create_directory_symlink(entry.path(), root / "bin" / entry.path().filename());
    }
  }
  // Backends run as the user who owns this directory: under a root cupsd because one
  // readable by root alone runs as root, under an unprivileged one because cupsd cannot
  // change its user at all.
  const fs::path backend = root / "bin/backend/dovrelsink";
  write_file(backend, kBackend);
  fs::permissions(backend, fs::perms::owner_all, fs::perm_options::replace);

  socket_ = root / "cups.sock";
  const std::string r = root.string();
  write_file(root / "conf/cups-files.conf",
             "ServerRoot " + r + "/conf\nRequestRoot " + r + "/spool\nTempDir " + r +
                 "/tmp\nCacheDir " + r + "/cache\nStateDir " + r + "/state\nServerBin " + r +
                 "/bin\nAccessLog " + r + "/log/access_log\nErrorLog " + r +
                 "/log/error_log\nPageLog " + r + "/log/page_log\nPrintcap " + r +
                 "/state/printcap\nSystemGroup " + system_group + "\nFileDevice Yes\n");
  write_file(root / "conf/cupsd.conf", "Listen " + socket_.string() +
                                           "\nBrowsing No\nWebInterface No\nLogLevel info\n"
                                           "<Location />\n  Order allow,deny\n  Allow all\n"
                                           "</Location>\n");

  if (run({"cupsd", "-f", "-c", r + "/conf/cupsd.conf", "-s", r + "/conf/cups-files.conf"},
          root / "log/cupsd.out", &pid_) != 0) {
    throw std::runtime_error("PrivateCupsd: cannot start cupsd");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepts_connections(socket_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("PrivateCupsd: cupsd did not start:\n" +
                               read_file(root / "log/cupsd.out") +
                               read_file(root / "log/error_log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (const char* previous = std::getenv("CUPS_SERVER"))
    previous_server_ = previous;
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  // libcups keeps the server it found per thread: make this thread read the variable again.
  cupsSetServer(nullptr);
}

PrivateCupsd::~PrivateCupsd() {
  stop();
  if (previous_server_) {
    ::setenv("CUPS_SERVER", previous_server_->c_str(), 1);
  } else {
    ::unsetenv("CUPS_SERVER");
  }
  cupsSetServer(nullptr);
}

void PrivateCupsd::stop() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

fs::path PrivateCupsd::queue_dir(const std::string& queue) const {
  return dir_.path() / "queues" / queue;
}

void PrivateCupsd::add_raw_queue(const std::string& queue) {
  fs::create_directories(queue_dir(queue));
  admin({"lpadmin", "-p", queue, "-E", "-v", "dovrelsink:" + queue_dir(queue).string()});
}

void PrivateCupsd::admin(const std::vector<std::string>& command) const {
  std::vector<std::string> args{command.at(0), "-h", socket_.string()};
  args.insert(args.end(), command.begin() + 1, command.end());
  const fs::path log = dir_.path() / "log/admin.out";
  if (run(args, log) != 0) {
    throw std::runtime_error("PrivateCupsd: " + command[0] + " failed:\n" + read_file(log));
  }
}

void PrivateCupsd::set_backend_messages(const std::string& queue, std::string_view lines) const {
  write_file(queue_dir(queue) / "messages", lines);
}

std::optional<std::string> PrivateCupsd::take_job(const std::string& queue,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<std::pair<long, fs::path>> oldest;
    for (const auto& entry : fs::directory_iterator(queue_dir(queue))) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("job-") || !name.ends_with(".bin") || taken_.contains(entry.path())) {
        continue;
      }
      long id = 0;
      std::from_chars(name.data() + 4, name.data() + name.size() - 4, id);
      if (!oldest || id < oldest->first)
        oldest = {id, entry.path()};
    }
    if (oldest) {
      taken_.insert(oldest->second);
      return read_file(oldest->second);
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace dovrel::test
