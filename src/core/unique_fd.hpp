#pragma once

#include <utility>

namespace dovrel {

// The one owner of a file descriptor: closes it when it goes, on every path, so that no
// early return or exception leaks one. -1 stands for none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);
  // Closes it now and gives the close's own result, 0 or -1 with errno set, since a failed
  // close may mean written data is lost. Holds none afterwards, whatever the result.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace dovrel
