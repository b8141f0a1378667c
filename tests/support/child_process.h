#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Runs the built velmoran binary (path in $VELMORAN_BINARY) as an agent or
// the user does: arguments, standard input, HOME pointing at a test folder.
namespace velmoran::child_process {

struct ChildResult {
  int exitStatus = -1;  // -1 unless it exited normally
  std::string out;
  std::string err;
};

enum class StdoutMode { pipe, readerClosed, closed };

struct ChildOptions {
  std::vector<std::string> arguments;
  std::string input;
  StdoutMode stdoutMode = StdoutMode::pipe;
  std::function<void(pid_t)> started;
};

// A whole file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

// The built binary; empty when VELMORAN_BINARY is not set.
std::string helperBinary();

// Runs the binary to its end with HOME = `home`; a hang fails the test after
// a minute instead of holding the suite.
ChildResult run(const std::string& home, const ChildOptions& options);

}  // namespace velmoran::child_process
