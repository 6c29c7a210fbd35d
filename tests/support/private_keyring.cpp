/*
 * Starts a private desktop session for keyring tests and points this process at it. Depending on
 * the Daemons value this means an Xvfb display, a dbus-daemon with a generated configuration, and
 * gnome-keyring-daemon. Each one is started in that order because each later one needs the address
 * the earlier one reports through a pipe. All of them get a home, XDG directories and a minimal
 * environment under root_. start() records its first failure in failure_ and returns. The
 * constructor changes DBUS_SESSION_BUS_ADDRESS and DISPLAY only if failure_ is empty. The
 * destructor stops the daemons with a time limit and then restores both variables.
 */
#include "support/private_keyring.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "support/child_process.hpp"

namespace dovrel::test {

namespace {

using Clock = std::chrono::steady_clock;
// All the startup steps together share this limit.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(10);

std::optional<std::string> get_env(const char* name) {
  const char* value = ::getenv(name);
  // An unset variable is kept apart from an empty one, so restore_env can unset it again.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Starts `argv` with its standard input, output and error on the given descriptors (-1:
// /dev/null) and exactly the environment given. The child is killed when this process
// ends, however it ends, so that a crashed test leaves no daemon behind.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
            int out, int err, std::string& failure) {
  // Looked up before fork: the child may only make async-signal-safe calls.
  const auto program = find_program(argv[0]);
  if (!program) {
    failure = fmt::format("could not find {} on PATH", argv[0]);
    return -1;
  }
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child's dup2 copies of these descriptors do not carry O_CLOEXEC. They therefore survive
  // execve, while the originals, including this one and the pipe ends, close.
  const UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // The parent's id is taken before fork so the child can compare it with getppid.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // leaves at once.
    if (::getppid() != parent)
      ::_exit(127);
    const int fds[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
      ::dup2(fds[target] >= 0 ? fds[target] : null_fd.get(), target);
    }
    ::execve(program->c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  // A failed execve shows only as the child ending with status 127. The caller sees that later, as
  // a missing line or a daemon that has exited.
  if (pid < 0) {
    failure = fmt::format("could not start {}: {}", argv[0], std::strerror(errno));
    return -1;
  }
  return pid;
}

// Whether the process has ended (and then reaps it).
bool has_exited(pid_t pid) {
  int status = 0;
  // A true result means the child has been reaped, and its pid must not be waited on again.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void stop_process(pid_t pid) {
  // A pid of zero or less means the daemon was never started or was already stopped. Passing -1 to
  // kill would signal every process the caller may signal.
  if (pid <= 0)
    return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopDeadline;
  while (Clock::now() < deadline) {
    if (has_exited(pid))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

UniqueFd open_log(const std::filesystem::path& path) {
  // The file is truncated, so the log holds only this session.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int ends[2];
  // Both ends are close-on-exec, so other children do not keep the write end open. Because of
  // that, read_line sees end of input when the daemon exits.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The first line the daemon writes to `fd`, or nothing when it does not come in time.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 50 ms slices keeps the deadline checked even when nothing arrives.
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR)
      return std::nullopt;
    if (ready <= 0)
      continue;
    char c = 0;
    // Reading one byte at a time consumes nothing past the newline.
    const ssize_t n = ::read(fd, &c, 1);
    // End of input before a newline discards the partial line.
    if (n <= 0)
      return std::nullopt;
    if (c == '\n')
      return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// Whether the keyring's default collection exists and is unlocked (or, with `any_keyring`,
// whether the daemon answers at all), asked over a private connection so that this
// process's shared session connection is not made early.
bool keyring_ready(GDBusConnection* bus, bool any_keyring) {
  GError* error = nullptr;
  // In the Secret Service API, ReadAlias answers with the path "/" when there is no default
  // collection.
  GVariant* alias = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  // A daemon that has not yet taken its name on the bus fails this call, which counts as not
  // ready.
  if (alias == nullptr) {
    g_error_free(error);
    return false;
  }
  const gchar* path = nullptr;
  // The "&o" format borrows the path from the variant, so the path is copied before the variant is
  // unreferenced.
  g_variant_get(alias, "(&o)", &path);
  const std::string collection = path;
  g_variant_unref(alias);
  // The keyring that prompts has no default collection until someone creates one, so any answer at
  // all counts as ready.
  if (any_keyring)
    return true;
  if (collection == "/")
    return false;

  GVariant* locked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (locked == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(locked, "(v)", &value);
  const bool is_locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(locked);
  return !is_locked;
}

}  // namespace

PrivateKeyring::PrivateKeyring(Daemons daemons) {
  old_bus_address_ = get_env("DBUS_SESSION_BUS_ADDRESS");
  old_display_ = get_env("DISPLAY");
  start(daemons);
  // If start failed, the environment stays as it was and the caller reads failure_.
  if (failure_.empty()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    ::unsetenv("DISPLAY");
  }
}

PrivateKeyring::~PrivateKeyring() {
  // The daemons are stopped before the environment is restored.
  stop();
  restore_env("DBUS_SESSION_BUS_ADDRESS", old_bus_address_);
  restore_env("DISPLAY", old_display_);
}

void PrivateKeyring::start(Daemons daemons) {
  namespace fs = std::filesystem;
  home_ = root_ / "home";
  const fs::path data = home_ / ".local" / "share";
  const fs::path config = home_ / ".config";
  const fs::path cache = home_ / ".cache";
  // The runtime directory is made owner-only after it is created.
  const fs::path runtime = root_ / "runtime";
  for (const fs::path& dir : {data, config, cache, runtime})
    fs::create_directories(dir);
  ::chmod(runtime.c_str(), 0700);

  // The environment is built from scratch, and only PATH is inherited. This keeps the real
  // session's bus address and DISPLAY out of the daemons.
  std::vector<std::string> env{
      "HOME=" + home_.string(),
      "XDG_DATA_HOME=" + data.string(),
      "XDG_CONFIG_HOME=" + config.string(),
      "XDG_CACHE_HOME=" + cache.string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "LC_ALL=C",
  };
  if (auto path = get_env("PATH"))
    env.push_back("PATH=" + *path);

  const auto deadline = Clock::now() + kStartDeadline;
  const bool prompts = daemons == Daemons::KeyringNeverSetUp;
  if (prompts) {
    std::optional<Pipe> display_pipe = make_pipe();
    if (!display_pipe) {
      failure_ = "pipe failed";
      return;
    }
    // "-displayfd 1" makes Xvfb write the display number it picked to its standard output, which
    // is the pipe.
    display_pid_ =
        spawn({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, env,
              -1, display_pipe->write.get(), -1, failure_);
    // The parent closes its copy of the write end, so read_line sees end of input if Xvfb exits
    // without writing.
    display_pipe->write.reset();
    if (display_pid_ < 0)
      return;
    const auto display = read_line(display_pipe->read.get(), deadline);
    if (!display || display->empty()) {
      failure_ = "Xvfb did not report its display";
      return;
    }
    env.push_back("DISPLAY=:" + *display);
  }

  const fs::path socket = root_ / "bus";
  const fs::path bus_config = root_ / "bus.conf";
  // Without service directories nothing on this bus is started on demand, so a missing
  // keyring stays missing and no password prompt can appear; the keyring that prompts gets
  // the desktop's prompter.
  std::FILE* file = std::fopen(bus_config.c_str(), "w");
  if (file == nullptr) {
    failure_ = "could not write the bus configuration";
    return;
  }
  // The bus listens on a socket under root_ and accepts EXTERNAL authentication only. Its policy
  // lets every client send to and own any name.
  std::fputs(fmt::format(
                 R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>{}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                 socket.string(), prompts ? "\n  <standard_session_servicedirs/>" : "")
                 .c_str(),
             file);
  std::fclose(file);

  std::optional<Pipe> address_pipe = make_pipe();
  if (!address_pipe) {
    failure_ = "pipe failed";
    return;
  }
  {
    // The log descriptor closes when this block ends, and the child keeps its own copy.
    const UniqueFd bus_log = open_log(root_ / "dbus-daemon.log");
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + bus_config.string(), "--nofork",
                      "--nopidfile", "--print-address=1"},
                     env, -1, address_pipe->write.get(), bus_log.get(), failure_);
  }
  address_pipe->write.reset();
  if (bus_pid_ < 0)
    return;
  auto address = read_line(address_pipe->read.get(), deadline);
  // Only the first line is needed, so the pipe closes here.
  address_pipe.reset();
  if (!address || address->empty()) {
    failure_ = "dbus-daemon did not report its address: " + read_file(root_ / "dbus-daemon.log");
    return;
  }
  bus_address_ = *address;
  // A BusOnly session ends here with no failure and no keyring.
  if (daemons == Daemons::BusOnly)
    return;

  // This is the only way the keyring daemon learns the private bus address.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  std::optional<Pipe> password_pipe = make_pipe();
  if (!password_pipe) {
    failure_ = "pipe failed";
    return;
  }
  {
    const UniqueFd keyring_log = open_log(root_ / "gnome-keyring.log");
    // With --unlock the daemon reads the password from its standard input, which is the read end
    // of this pipe.
    keyring_pid_ =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
              password_pipe->read.get(), keyring_log.get(), keyring_log.get(), failure_);
  }
  password_pipe->read.reset();
  if (keyring_pid_ > 0 && !prompts) {
    // The login keyring is made (or opened) with this password, read up to end of input;
    // an empty one makes none.
    [[maybe_unused]] const ssize_t written = ::write(password_pipe->write.get(), "pass", 4);
  }
  // Closing the write end ends the password input. In the prompting mode nothing was written, so
  // the input is empty.
  password_pipe.reset();
  if (keyring_pid_ < 0)
    return;

  GError* error = nullptr;
  // The message-bus flag makes the connection register on the bus, which it needs before it can
  // call named services.
  GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (probe == nullptr) {
    failure_ = fmt::format("could not connect to the private bus: {}", error->message);
    g_error_free(error);
    return;
  }
  bool ready = false;
  while (!ready && Clock::now() < deadline) {
    // A daemon that has exited ends the wait as a failure. Its pid is set to -1 because it is
    // already reaped and stop must not signal it.
    if (has_exited(keyring_pid_)) {
      keyring_pid_ = -1;
      break;
    }
    ready = keyring_ready(probe, prompts);
    if (!ready)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_dbus_connection_close_sync(probe, nullptr, nullptr);
  g_object_unref(probe);
  if (!ready) {
    failure_ = "gnome-keyring-daemon did not get ready: " + read_file(root_ / "gnome-keyring.log");
  }
}

void PrivateKeyring::stop() {
  stop_process(keyring_pid_);
  stop_process(bus_pid_);
  stop_process(display_pid_);
  // Every pid is reset, so a second stop, as in the destructor after an explicit stop, does
  // nothing.
  keyring_pid_ = bus_pid_ = display_pid_ = -1;
}

}  // namespace dovrel::test
