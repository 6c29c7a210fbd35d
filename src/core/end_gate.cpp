/*
 * Both calls lock the same mutex, so begin cannot set begun_ while unless_begun's replace is
 * running.
 */
#include "core/end_gate.hpp"

namespace dovrel {

bool EndGate::begin() {
  std::lock_guard lock(mutex_);
  if (begun_)
    return false;
  begun_ = true;
  return true;
}

bool EndGate::unless_begun(const std::function<void()>& replace) {
  std::lock_guard lock(mutex_);
  if (begun_)
    return false;
  replace();
  return true;
}

}  // namespace dovrel
