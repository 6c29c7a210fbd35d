#include "core/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace dovrel {

namespace {

std::atomic<StopNotice> stop_notice{nullptr};

}  // namespace

void set_stop_notice(StopNotice notice) {
  stop_notice.store(notice);
}

void fatal(std::string_view message) {
  // Taken out before it runs: a stop inside the notice itself goes straight on.
  if (const StopNotice notice = stop_notice.exchange(nullptr))
    notice(message);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace dovrel
