#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmoran::line_reader {

// Lines a child writes, read on a thread of their own, for tests to wait on.
class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  // True once some line satisfies `match`; false after `timeout`.
  bool waitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout);
  std::vector<std::string> lines() const;

 private:
  int fd_;
  mutable std::mutex mu_;  // guards lines_ and done_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace velmoran::line_reader
