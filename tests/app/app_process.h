#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "support/child_process.h"

// The built application as the user starts it, for the tests that run it
// whole: started headless in a test's home, ended by the test.
namespace velmoran::app_process {

using namespace std::chrono_literals;

// Only a guard against a hung test.
inline constexpr std::chrono::seconds kHangGuard{30};

// Waits until `done()` holds, whichever process makes it so; false after
// `limit`. It yields instead of sleeping.
template <typename Pred>
bool waitUntil(Pred done, std::chrono::steady_clock::duration limit = kHangGuard) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The first column of the first row `sql` selects in the ledger at `path`,
// read as another process reads it; none without such a row.
inline std::optional<std::string> queryLedger(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> answer;
  if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    ::sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (::sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        ::sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = ::sqlite3_column_text(statement, 0);
      answer = text ? reinterpret_cast<const char*>(text) : "";
    }
    ::sqlite3_finalize(statement);
  }
  ::sqlite3_close(db);
  return answer;
}

// The application process: started headless, ended by the test.
class AppProcess {
 public:
  // Runs with HOME and the runtime folder in `home`, on the offscreen
  // platform, with `environment` added (a display, a session bus, another
  // platform; an empty value unsets) and nothing else from the test's own,
  // given `arguments` (Qt's own, as `-display`).
  explicit AppProcess(const std::string& home, const std::map<std::string, std::string>& environment = {},
                      std::vector<std::string> arguments = {}) {
    std::map<std::string, std::string> variables{{"HOME", home},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"XDG_RUNTIME_DIR", home}};
    for (const auto& [name, value] : environment) variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) {
      if (!value.empty()) entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    arguments.insert(arguments.begin(), child_process::helperBinary());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    logPath_ = home + "/application.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      // A process group of its own, as a desktop starts it: a test can see
      // the group empty once it has ended.
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(log, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~AppProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard));
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  pid_t pid() const { return pid_; }
  // What the application wrote to its standard error, and how it ended.
  std::string log() {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    if (waitExit(0ms)) text << "[exit status " << status_ << "]";
    return text.str();
  }
  bool running() { return !exited_ && !waitExit(0ms); }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status once it ended within `limit`; -1 after a signal.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    if (exited_) return status_;
    pollfd fd{pidfd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace velmoran::app_process
