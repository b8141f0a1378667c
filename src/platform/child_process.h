#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/process_termination_monitor.h"
#include "platform/result.h"

namespace velmoran {

// A child process started with an argument vector and an environment of our
// choosing (no shell, nothing inherited), in a process group of its own, with
// its standard input and output on pipes and its standard error on
// /dev/null. Both pipe ends kept here are non-blocking and close-on-exec.
//
// Owned by one job. The pipe ends are closed only by their owner (closeInput,
// closeOutput or the destructor); the destructor ends and reaps a child that
// is still there (through the monitor).
class ChildProcess {
 public:
  struct Launch {
    std::string executable;              // an absolute path; PATH is not searched
    std::vector<std::string> arguments;  // without argv[0], which is the executable
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    // All three standard streams on /dev/null: nothing is sent to or read
    // from the child, and inputFd()/outputFd() are -1.
    bool quiet = false;
  };

  // The errno of the failed step when the child cannot be started; nothing is
  // left running then.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>, int> start(const Launch& launch);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int inputFd() const { return input_; }    // write end of the child's stdin; -1 once closed
  int outputFd() const { return output_; }  // read end of the child's stdout; -1 once closed
  void closeInput();
  void closeOutput();
  ProcessTerminationMonitor& monitor() { return *monitor_; }

 private:
  ChildProcess(std::unique_ptr<ProcessTerminationMonitor> monitor, int input, int output);

  std::unique_ptr<ProcessTerminationMonitor> monitor_;
  int input_;
  int output_;
};

}  // namespace velmoran
