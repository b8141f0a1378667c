#pragma once

// Helpers for tests that talk to a real event socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/unix_socket_server.h"

namespace velmoran::intake::testing {

// Collects the lines a server hands to its handler, from any worker.
class Inbox {
 public:
  UnixSocketServer::MessageHandler handler(std::optional<std::string> reply = std::nullopt) {
    return [this, reply](std::string_view line) {
      add(line);
      return reply;
    };
  }

  void add(std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }

  // The lines once there are at least `count` (or after a long wait, so a
  // broken server fails the test instead of hanging it).
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
    return lines_;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A bare client socket, for writing what the real client never would.
inline int connectRaw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Against a hang only: a broken server fails the test instead.
  const timeval hangGuard{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hangGuard, sizeof hangGuard);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void writeRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early on a line it refuses
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes (a reset counts as a close).
inline std::string readUntilClosed(int fd) {
  std::string got;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace velmoran::intake::testing
