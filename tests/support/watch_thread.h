#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// The keyboard watch's thread in a running process, found from /proc as a
// debugger would: the thread asleep in a poll of two descriptors, a socket
// (its X connection) and an eventfd (its wake). For the tests and benches
// that cut the connection under it and read what the thread then costs.
namespace velmoran::watch_thread {

struct Watch {
  pid_t thread = 0;
  int socket = -1;  // the connection's descriptor in the process
};

// The watch of `pid` (getpid() for this process), while its thread sleeps.
inline std::optional<Watch> find(pid_t pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  const auto target = [&](int fd) {
    std::error_code error;
    return std::filesystem::read_symlink(process + "/fd/" + std::to_string(fd), error).string();
  };
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(process + "/task", error)) {
    std::ifstream in(entry.path() / "syscall");
    long number = -1;
    std::string fds;
    std::string count;
    if (!(in >> number >> fds >> count)) continue;
    if ((number != SYS_poll && number != SYS_ppoll) || std::stoull(count, nullptr, 16) != 2) continue;
    std::ifstream memory(process + "/mem", std::ios::binary);
    memory.seekg(static_cast<std::streamoff>(std::stoull(fds, nullptr, 16)));
    pollfd polled[2] = {};
    if (!memory.read(reinterpret_cast<char*>(polled), sizeof polled)) continue;
    if (target(polled[0].fd).rfind("socket:", 0) == 0 && target(polled[1].fd) == "anon_inode:[eventfd]") {
      return Watch{static_cast<pid_t>(std::stol(entry.path().filename().string())), polled[0].fd};
    }
  }
  return std::nullopt;
}

// Shuts down the socket `fd` of `pid` for every holder of it, as a dropped
// connection leaves it: its descriptor taken from the process
// (pidfd_getfd, as a debugger may).
inline bool cut(pid_t pid, int fd) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return false;
  const int own = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
  ::close(process);
  if (own < 0) return false;
  const bool done = ::shutdown(own, SHUT_RDWR) == 0;
  ::close(own);
  return done;
}

// The CPU time the thread `thread` of `pid` has used, in nanoseconds (the
// scheduler's own count, finer than the clock ticks of its stat).
inline std::uint64_t cpuNanoseconds(pid_t pid, pid_t thread) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/schedstat");
  std::uint64_t running = 0;
  in >> running;
  return running;
}

}  // namespace velmoran::watch_thread
