#pragma once

#include <functional>
#include <mutex>

namespace dovrel {

// The one end of a process. Of the ways it ends of its own accord (Quit, a stop signal, the
// display gone, an update's restart into another program), only the first one happens: the
// others find the end begun and leave the process to it. Any thread.
class EndGate {
 public:
  // Begins the end: true for the call that began it, false when it had begun already.
  bool begin();

  // Calls `replace`, which puts another program in place of this process (an exec) and
  // returns only when it could not, unless the end has begun; no end begins while it runs,
  // so that either the end or the other program wins, never both. False, without calling
  // it, when the end had begun.
  bool unless_begun(const std::function<void()>& replace);

 private:
  std::mutex mutex_;
  bool begun_ = false;
};

}  // namespace dovrel
