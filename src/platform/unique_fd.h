#pragma once

#include <string_view>

namespace velmoran {

// Owns one file descriptor and closes it when it goes. Movable, not
// copyable; a value used by one thread at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any. A close error is not reported: the
  // descriptor is gone either way. Callers that must know (a file whose
  // data must be on disk) close through closeChecked.
  void reset();
  // Closes and returns 0, or the errno of a failed close.
  int closeChecked();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, continuing after partial writes and EINTR.
// A socket is written with MSG_NOSIGNAL, so a closed peer gives EPIPE, never
// a signal. Returns 0, or the errno of the failed write (EIO for a write
// that took nothing).
[[nodiscard]] int writeAll(int fd, std::string_view bytes);

}  // namespace velmoran
