#include "support/other_user.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dovrel::test {

namespace {
constexpr int kNotBecome = 125;
}  // namespace

bool can_act_as_other_user() {
  return ::geteuid() == 0;
}

int run_as_other_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Root's supplementary groups would let the child in where the other user is not.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroupId) != 0 || ::setuid(kOtherUserId) != 0)
      ::_exit(kNotBecome);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return kNotBecome;
  return WEXITSTATUS(status);
}

}  // namespace dovrel::test
