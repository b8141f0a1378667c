#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_termination_monitor.h"
#include "platform/result.h"

namespace velmoran {

// A child process started with an argument vector and an environment of our
// choosing (no shell, nothing inherited), in a process group of its own, with
// its standard input and output on pipes and its standard error on /dev/null
// or, when asked, on a pipe whose last bytes are kept. The pipe ends kept
// here are non-blocking and close-on-exec.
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
    // Standard error on a pipe, of which waitKeepingErrorTail keeps the last
    // this many bytes; 0: /dev/null.
    std::size_t errorTailBytes = 0;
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

  // Like monitor().waitSync, reading standard error meanwhile so that the
  // child never blocks on a full pipe. Once the child has exited, what its
  // group still had in the pipe is read too (the group is ended when the
  // leader is reaped). Without errorTailBytes it is waitSync.
  std::optional<int> waitKeepingErrorTail(double timeoutSeconds);
  // The last errorTailBytes bytes read so far, as written (any bytes).
  const std::string& errorTail() const { return errorTail_; }

 private:
  ChildProcess(std::unique_ptr<ProcessTerminationMonitor> monitor, int input, int output, int error,
               std::size_t errorTailBytes);
  // Reads what the error pipe holds now; closes it at its end.
  void readErrorPipe();

  std::unique_ptr<ProcessTerminationMonitor> monitor_;
  int input_;
  int output_;
  int error_;  // read end of the child's stderr; -1 without errorTailBytes or once at its end
  std::size_t errorTailBytes_;
  std::string errorTail_;
};

}  // namespace velmoran
