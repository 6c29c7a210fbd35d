/*
 * UniqueFd's closing steps: reset closes a replaced descriptor, and close releases it and then
 * closes it.
 */
#include "core/unique_fd.hpp"

#include <unistd.h>

namespace dovrel {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // Resetting to the same descriptor must not close it, or the object would go on holding a closed
  // descriptor.
  if (old >= 0 && old != fd)
    ::close(old);
}

int UniqueFd::close() {
  return ::close(release());
}

}  // namespace dovrel
