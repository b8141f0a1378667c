#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

namespace velmoran {

// Watches one child of this process that leads its own process group: records
// its exit status once, lets any number of threads wait for the exit with a
// time limit, and ends the group with SIGTERM, then SIGKILL.
//
// The child is followed through a pidfd and reaped only here. Until it is
// reaped its process and group numbers cannot be reused, so signals sent to
// the group always reach our child's group and never a stranger. When the
// leader's exit is recorded, whatever is left in its group (a launcher's
// grandchild) is killed first, so nothing of the job outlives it.
//
// Any thread. The destructor kills and reaps a child that is still there, so
// no zombie is left; it must not run while another thread waits.
class ProcessTerminationMonitor {
 public:
  // Takes over `pidfd` (an open pidfd of `pid`, a direct child).
  ProcessTerminationMonitor(pid_t pid, int pidfd);
  ~ProcessTerminationMonitor();
  ProcessTerminationMonitor(const ProcessTerminationMonitor&) = delete;
  ProcessTerminationMonitor& operator=(const ProcessTerminationMonitor&) = delete;

  pid_t pid() const { return pid_; }
  // Readable (POLLIN) once the child has exited; for a caller that polls it
  // beside other descriptors. Reaping stays here (noteExitedIfNeeded).
  int exitFd() const { return pidfd_; }
  // The exit status once known: the exit code, or the number of the signal
  // that ended the child.
  std::optional<int> status();
  // Records the status now when the child has already exited.
  void noteExitedIfNeeded();
  // Waits up to `timeoutSeconds` (0 or less: no wait) for the exit; none when
  // the time ran out.
  std::optional<int> waitSync(double timeoutSeconds);
  // SIGTERM to the group while the child runs, up to `timeoutSeconds` for the
  // exit, then SIGKILL and up to `timeoutSeconds` more.
  void terminateAndWaitSync(double timeoutSeconds = 1.0);

 private:
  bool reapIfExitedLocked();
  bool signalGroupLocked(int signal);

  const pid_t pid_;
  const int pidfd_;
  std::mutex mu_;  // guards status_; held while reaping and signalling the group
  std::optional<int> status_;
};

}  // namespace velmoran
