#pragma once

#include <sys/types.h>

#include <functional>

namespace dovrel::test {

// Another local user of the machine, as tests that run as root can act: "nobody".
inline constexpr uid_t kOtherUserId = 65534;
inline constexpr gid_t kOtherGroupId = 65534;

// Whether this process may act as the other user (it runs as root).
bool can_act_as_other_user();

// Runs `body` in a child process that has become the other user, and returns the child's
// exit code: `body`'s result, or 125 when the child could not become that user (or did
// not end normally).
int run_as_other_user(const std::function<int()>& body);

}  // namespace dovrel::test
