#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

ChildProcess::ChildProcess(std::unique_ptr<ProcessTerminationMonitor> monitor, int input, int output)
    : monitor_(std::move(monitor)), input_(input), output_(output) {}

ChildProcess::~ChildProcess() {
  closeInput();
  closeOutput();
  // monitor_ goes last: it kills and reaps a child that is still there.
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
  UniqueFd stdinRead, stdinWrite, stdoutRead, stdoutWrite;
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
  posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
  monitor->noteExitedIfNeeded();
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(monitor), stdinWrite.release(), stdoutRead.release()));
}

}  // namespace velmoran
