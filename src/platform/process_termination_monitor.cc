#include "platform/process_termination_monitor.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace velmoran {
namespace {

// Blocks until `pidfd` reports the exit or the deadline passes.
bool pollExit(int pidfd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // negative and NaN mean no wait
  seconds = std::min(seconds, 1e7);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

ProcessTerminationMonitor::ProcessTerminationMonitor(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

ProcessTerminationMonitor::~ProcessTerminationMonitor() {
  {
    std::lock_guard lock(mu_);
    if (!status_) {
      signalGroupLocked(SIGKILL);
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }
  }
  ::close(pidfd_);
}

std::optional<int> ProcessTerminationMonitor::status() {
  std::lock_guard lock(mu_);
  return status_;
}

void ProcessTerminationMonitor::noteExitedIfNeeded() {
  std::lock_guard lock(mu_);
  reapIfExitedLocked();
}

bool ProcessTerminationMonitor::reapIfExitedLocked() {
  if (status_) return true;
  pollfd p{pidfd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  // The leader is a zombie now and still holds the group's number: sweep
  // the group before reaping, so a grandchild is not left running.
  signalGroupLocked(SIGKILL);
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return false;
  status_ = info.si_status;  // the exit code, or the signal for CLD_KILLED and CLD_DUMPED
  return true;
}

bool ProcessTerminationMonitor::signalGroupLocked(int signal) {
  if (status_) return false;  // reaped: the number may belong to someone else
  return ::kill(-pid_, signal) == 0;
}

std::optional<int> ProcessTerminationMonitor::waitSync(double timeoutSeconds) {
  const auto deadline = deadlineAfter(timeoutSeconds);
  {
    std::lock_guard lock(mu_);
    if (reapIfExitedLocked()) return status_;
  }
  // Several threads may poll the one pidfd; the lock decides who reaps.
  pollExit(pidfd_, deadline);
  std::lock_guard lock(mu_);
  reapIfExitedLocked();
  return status_;
}

void ProcessTerminationMonitor::terminateAndWaitSync(double timeoutSeconds) {
  {
    std::lock_guard lock(mu_);
    if (reapIfExitedLocked()) return;
    signalGroupLocked(SIGTERM);
  }
  if (waitSync(timeoutSeconds)) return;
  {
    std::lock_guard lock(mu_);
    if (!reapIfExitedLocked()) signalGroupLocked(SIGKILL);
  }
  // The result of the second wait is not needed: SIGKILL cannot be ignored.
  (void)waitSync(timeoutSeconds);
}

}  // namespace velmoran
