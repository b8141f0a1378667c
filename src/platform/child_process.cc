#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/unique_fd.h"

namespace velmoran {
namespace {

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<ProcessTerminationMonitor> monitor, int input, int output, int error,
                           std::size_t errorTailBytes)
    : monitor_(std::move(monitor)), input_(input), output_(output), error_(error), errorTailBytes_(errorTailBytes) {}

ChildProcess::~ChildProcess() {
  closeInput();
  closeOutput();
  if (error_ >= 0) ::close(error_);
  // monitor_ goes last: it kills and reaps a child that is still there.
}

void ChildProcess::readErrorPipe() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(error_, buffer, sizeof buffer);
    if (n > 0) {
      errorTail_.append(buffer, static_cast<std::size_t>(n));
      if (errorTail_.size() > errorTailBytes_) errorTail_.erase(0, errorTail_.size() - errorTailBytes_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    ::close(error_);  // its end, or an error that would repeat
    error_ = -1;
    return;
  }
}

std::optional<int> ChildProcess::waitKeepingErrorTail(double timeoutSeconds) {
  if (error_ < 0) return monitor_->waitSync(timeoutSeconds);
  using Clock = std::chrono::steady_clock;
  const auto secondsUntil = [](Clock::time_point until) {
    return std::chrono::duration<double>(until - Clock::now()).count();
  };
  const auto millisecondsUntil = [](Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  };
  if (!(timeoutSeconds > 0)) timeoutSeconds = 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::min(timeoutSeconds, 1e7)));
  for (;;) {
    monitor_->noteExitedIfNeeded();
    if (monitor_->status()) break;
    // The stream can end a moment before the exit shows.
    if (error_ < 0) return monitor_->waitSync(secondsUntil(deadline));
    pollfd fds[2] = {{error_, POLLIN, 0}, {monitor_->exitFd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, millisecondsUntil(deadline));
    if (n < 0 && errno != EINTR) return monitor_->waitSync(secondsUntil(deadline));
    if (n == 0) return std::nullopt;
    if (n > 0 && fds[0].revents != 0) readErrorPipe();
  }
  // The rest of the stream: the group went with the leader, so its end comes
  // at once; a writer that left the group gets a second at most.
  const auto drainUntil = Clock::now() + std::chrono::seconds(1);
  while (error_ >= 0) {
    pollfd p{error_, POLLIN, 0};
    const int n = ::poll(&p, 1, millisecondsUntil(drainUntil));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
    if (n > 0) readErrorPipe();
  }
  return monitor_->status();
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void ChildProcess::closeOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

Result<std::unique_ptr<ChildProcess>, int> ChildProcess::start(const Launch& launch) {
  UniqueFd stdinRead, stdinWrite, stdoutRead, stdoutWrite, stderrRead, stderrWrite;
  SpawnAttributes spawn;
  if (launch.quiet) {
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    int stdinPipe[2], stdoutPipe[2];
    if (::pipe2(stdinPipe, O_CLOEXEC) != 0) return Err(errno);
    stdinRead = UniqueFd(stdinPipe[0]);
    stdinWrite = UniqueFd(stdinPipe[1]);
    if (::pipe2(stdoutPipe, O_CLOEXEC) != 0) return Err(errno);
    stdoutRead = UniqueFd(stdoutPipe[0]);
    stdoutWrite = UniqueFd(stdoutPipe[1]);
    // dup2 clears close-on-exec on the copies the child keeps.
    posix_spawn_file_actions_adddup2(&spawn.actions, stdinRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, stdoutWrite.get(), STDOUT_FILENO);
  }
  if (launch.errorTailBytes > 0) {
    int stderrPipe[2];
    if (::pipe2(stderrPipe, O_CLOEXEC) != 0) return Err(errno);
    stderrRead = UniqueFd(stderrPipe[0]);
    stderrWrite = UniqueFd(stderrPipe[1]);
    posix_spawn_file_actions_adddup2(&spawn.actions, stderrWrite.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of ours reaches the child, also a descriptor some library
  // opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  // Its own group, so ending it reaches a launcher's children too. The
  // application ignores SIGPIPE; the child gets the default back, and an
  // empty signal mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setsigmask(&spawn.attr, &empty);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv{launch.executable};
  argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> envp = launch.environment;
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);

  pid_t pid = -1;
  // glibc reports a failed exec as posix_spawn's own error.
  const int rc = ::posix_spawn(&pid, launch.executable.c_str(), &spawn.actions, &spawn.attr, argvPointers.data(),
                               envPointers.data());
  if (rc != 0) return Err(rc);

  // Our unreaped child keeps its number, so the pidfd is certainly its own.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Err(error);
  }
  auto monitor = std::make_unique<ProcessTerminationMonitor>(pid, pidfd);

  if (!launch.quiet) {
    ::fcntl(stdinWrite.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(stdoutRead.get(), F_SETFL, O_NONBLOCK);
  }
  if (stderrRead.valid()) ::fcntl(stderrRead.get(), F_SETFL, O_NONBLOCK);
  monitor->noteExitedIfNeeded();
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(monitor), stdinWrite.release(), stdoutRead.release(),
                                                        stderrRead.release(), launch.errorTailBytes));
}

}  // namespace velmoran
