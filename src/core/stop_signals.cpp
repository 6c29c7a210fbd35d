#include "core/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace dovrel {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler writes each signal's number as one byte; the waiting thread reads them.
int signal_read_fd = -1;
int signal_write_fd = -1;

extern "C" void note_stop_signal(int signal) {
  const int saved = errno;
  const auto number = static_cast<unsigned char>(signal);
  // Never blocks: should the pipe ever be full, signals enough are waiting already.
  [[maybe_unused]] const auto written = ::write(signal_write_fd, &number, 1);
  errno = saved;
}

}  // namespace

// A handler rather than a mask that blocks them in every thread: a thread of the web view's
// libraries exists before main() with nothing blocked, and its helper processes would inherit
// a blocked mask, while a handler is reset to the default at every exec.
bool take_stop_signals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return false;
  signal_read_fd = ends[0];
  signal_write_fd = ends[1];
  ::fcntl(signal_write_fd, F_SETFL, O_NONBLOCK);
  for (const int signal : kStopSignals) {
    struct sigaction before {};
    ::sigaction(signal, nullptr, &before);
    if (before.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    // The thread it lands on (mostly the main one) goes on with what it was doing.
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
  return true;
}

int wait_for_stop_signal() {
  unsigned char number = 0;
  while (::read(signal_read_fd, &number, 1) != 1) {
    // Interrupted by a signal: the byte it wrote is the next one read.
  }
  return number;
}

void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  ::_exit(128 + signal);  // should the signal be blocked in this thread
}

std::string stop_signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return std::to_string(signal);
  }
}

}  // namespace dovrel
