#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

// The application's main thread, stopped as a debugger stops one thread
// (ptrace): the rest of the process runs on, its X connections and the
// threads behind them included. For the tests of what the application does
// with input it comes to late.
namespace velmoran::main_thread_stop {

// Stops the main thread of `pid` while it lives.
class MainThreadStop {
 public:
  explicit MainThreadStop(pid_t pid) : pid_(pid) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return;
    seized_ = true;
    int status = 0;
    stopped_ = ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && ::waitpid(pid, &status, __WALL) == pid &&
               WIFSTOPPED(status);
  }
  ~MainThreadStop() {
    if (seized_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  }
  MainThreadStop(const MainThreadStop&) = delete;
  MainThreadStop& operator=(const MainThreadStop&) = delete;

  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool seized_ = false;
  bool stopped_ = false;
};

}  // namespace velmoran::main_thread_stop
