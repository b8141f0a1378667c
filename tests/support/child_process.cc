/*
 * Starts the helper with its own pipes and a two-variable environment, feeds it the input and
 * gathers its exit status and output. run forks, then hands the parent's pipe ends to a background
 * task: one thread writes the input while the task polls the outputs until they end and then reaps
 * the child. The calling thread only watches the clock, so a hang ends in a kill and a recorded
 * failure.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace velmoran::child_process {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string helperBinary() {
  // With an empty path execve fails, so run reports exit status 127.
  const char* path = std::getenv("VELMORAN_BINARY");
  return path != nullptr ? path : "";
}

ChildResult run(const std::string& home, const ChildOptions& options) {
  // A child that exits without reading its input (an unknown option) must
  // give EPIPE to the writer below, not kill the test process.
  static const bool sigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the child from holding in[1] after execve, which would hide the end of its
  // input; the copies dup2 makes on 0, 1 and 2 lack the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> args = {helperBinary()};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string homeVar = "HOME=" + home;
  std::string pathVar = "PATH=/usr/bin:/bin";
  char* envp[] = {homeVar.data(), pathVar.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) {
    // No child: waiting on pid -1 below would reap another thread's.
    const int error = errno;
    for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    return ChildResult{-1, "", std::string("fork: ") + std::strerror(error)};
  }
  if (pid == 0) {
    ::dup2(in[0], 0);
    if (options.stdoutMode == StdoutMode::closed) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (options.stdoutMode != StdoutMode::pipe) {
    ::close(out[0]);
    // -1 keeps stdout out of the poll set below.
    out[0] = -1;
  }
  if (options.started) options.started(pid);

  auto finished = std::async(std::launch::async, [&] {
    // Writing apart from reading avoids a deadlock: a child blocked on a full output pipe may stop
    // taking input.
    std::thread writer([&] {
      std::string_view rest = options.input;
      while (!rest.empty()) {
        // A write may take only part: after 65536 of 100000 bytes, 34464 remain for the next turn.
        const ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) break;  // the helper may stop reading; that is its right
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(in[1]);
    });
    ChildResult result;
    std::vector<pollfd> fds;
    if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
    fds.push_back({err[0], POLLIN, 0});
    while (!fds.empty()) {
      ::poll(fds.data(), fds.size(), -1);
      // i moves on only past an entry that stays: when stdout at 0 ends, stderr slides into 0 and
      // is looked at next.
      for (std::size_t i = 0; i < fds.size();) {
        if (fds[i].revents == 0) {
          ++i;
          continue;
        }
        char buffer[65536];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (fds[i].fd == err[0] ? result.err : result.out).append(buffer, static_cast<std::size_t>(n));
          fds[i].revents = 0;
          ++i;
        } else {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    writer.join();
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  });
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "the helper did not end";
  }
  return finished.get();
}

}  // namespace velmoran::child_process
