/*
 * A thread cuts what it reads from the descriptor into lines and appends them under mu_, while
 * waitFor sleeps on changed_ until a line matches, the input ends or the time runs out.
 */
#include "support/line_reader.h"

#include <unistd.h>

namespace velmoran::line_reader {

LineReader::LineReader(int fd) : fd_(fd) {
  thread_ = std::thread([this] {
    std::string partial;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          lines_.push_back(std::move(partial));
          partial.clear();
        } else {
          // Kept across reads, as a line may span them: "ab" then "c\n" gives "abc".
          partial += buffer[i];
        }
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  });
}

LineReader::~LineReader() {
  thread_.join();  // the writer has been ended by then, so read() returns 0
  ::close(fd_);
}

bool LineReader::waitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Outlives each wake-up, so no line is tested twice; it reaches lines_.size() only when none
  // matched.
  std::size_t checked = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return true;
    }
    return done_;
  }) && checked < lines_.size();
}

std::vector<std::string> LineReader::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace velmoran::line_reader
