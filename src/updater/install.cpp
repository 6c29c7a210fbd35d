#include "updater/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "core/fd_io.hpp"
#include "core/file_write.hpp"
#include "core/os_error.hpp"

namespace dovrel::updater {

namespace fs = std::filesystem;

namespace {

void mark_close_on_exec_by_listing() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{})
      continue;
    if (fd <= STDERR_FILENO || fd == own)
      continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// Libraries the agent uses do not all open their descriptors close-on-exec; whatever is
// open now must not reach the new program, which takes the lock and the port afresh.
void mark_descriptors_close_on_exec() {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    mark_close_on_exec_by_listing();  // kernels before 5.11
}

std::unexpected<std::string> step_failed(std::string_view what, std::string_view step, int error) {
  return fail(fmt::format("{}: {}: {}", what, step, os_error_text(error)));
}

// Puts `content` in place of `target` with the permission bits `mode`, through a new hidden
// file beside it; `what` begins every error.
Status write_file_in_place(const fs::path& target, std::string_view content, mode_t mode,
                           std::string_view what) {
  auto written = write_file_atomically(target, content, mode,
                                       fmt::format(".{}.update-", target.filename().string()));
  if (!written)
    return fail(fmt::format("{}: {}", what, written.error().describe()));
  return {};
}

// The processes whose parent is this one, from their entries in /proc.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr)
    return children;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{})
      continue;
    std::ifstream file(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    if (!std::getline(file, stat))
      continue;  // gone meanwhile
    // "pid (name) state parent ...": the name may hold any character, parentheses too.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos)
      continue;
    const std::string_view rest = std::string_view(stat).substr(name_end + 1);
    const auto parent_start = rest.find_first_not_of(' ', rest.find_first_not_of(' ') + 1);
    pid_t parent = 0;
    if (parent_start == std::string_view::npos ||
        std::from_chars(rest.data() + parent_start, rest.data() + rest.size(), parent).ec !=
            std::errc{})
      continue;
    if (parent == self)
      children.push_back(pid);
  }
  ::closedir(dir);
  return children;
}

// Reaps those of `children` that have ended, until none is left or the deadline passes;
// the ones still running.
std::vector<pid_t> reap_until(std::vector<pid_t> children,
                              std::chrono::steady_clock::time_point deadline) {
  while (true) {
    std::erase_if(children, [](pid_t child) {
      const pid_t reaped = ::waitpid(child, nullptr, WNOHANG);
      // Another waiter (the web view's library) may have reaped it first.
      return reaped == child || (reaped < 0 && errno == ECHILD);
    });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline)
      return children;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<fs::path> own_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fail(fmt::format("the running program's file is unknown: {}", ec.message()));
  return path;
}

Result<std::vector<std::string>> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file)
    return fail("the running program's command line is unknown");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  if (arguments.empty())
    return fail("the running program's command line is unknown");
  return arguments;
}

Result<PreviousProgram> replace_executable(const fs::path& target, std::string_view content) {
  const std::string what = fmt::format("could not install the update over {}", target.string());
  // Opened before it is replaced, so that it can still be put back; without blocking, in
  // case a pipe stands there.
  UniqueFd previous(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!previous)
    return step_failed(what, "cannot read the installed program", errno);
  struct stat existing {};
  if (::fstat(previous.get(), &existing) != 0)
    return step_failed(what, "cannot read the installed program", errno);
  if (!S_ISREG(existing.st_mode))
    return step_failed(what, "the installed program is not a regular file", EINVAL);
  DOVREL_TRY(write_file_in_place(target, content, existing.st_mode & 07777, what));
  return PreviousProgram(target, std::move(previous));
}

Status PreviousProgram::put_back() const {
  const std::string what =
      fmt::format("could not put the previous program back in place of {}", target_.string());
  struct stat kept {};
  if (::fstat(file_.get(), &kept) != 0)
    return step_failed(what, "cannot read it", errno);
  const auto content = read_to_end_at(file_.get(), 0);
  if (!content)
    return fail(fmt::format("{}: cannot read it: {}", what, content.error()));
  return write_file_in_place(target_, *content, kept.st_mode & 07777, what);
}

void end_child_processes(std::chrono::milliseconds grace) {
  std::vector<pid_t> children = child_processes();
  if (children.empty())
    return;
  for (const pid_t child : children)
    ::kill(child, SIGTERM);
  children = reap_until(std::move(children), std::chrono::steady_clock::now() + grace);
  for (const pid_t child : children)
    ::kill(child, SIGKILL);
  reap_until(std::move(children), std::chrono::steady_clock::now() + grace);
}

Status exec_program(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  mark_descriptors_close_on_exec();
  ::execv(program.c_str(), argv.data());
  return fail(fmt::format("could not start the updated program {}: {}", program.string(),
                          os_error_text(errno)));
}

}  // namespace dovrel::updater
