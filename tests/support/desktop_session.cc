#include "support/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

extern char** environ;

namespace velmoran::desktop_session {

namespace {

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Reads until `want` bytes, a newline or the deadline.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return text;
    text += c;
  }
  return text;
}

// Whether a window manager has announced itself on the display's root
// window within `timeout`.
bool windowManagerRunning(const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (outputOf({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, environment).find("window id") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
             std::optional<int> stdoutFd) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto env = mergedEnvironment(environment);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd) posix_spawn_file_actions_adddup2(&actions, *stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (stdoutFd) ::close(*stdoutFd);
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  if (wait(std::chrono::milliseconds(3000)) == -1 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // A pidfd becomes readable when the child exits: wait on it with the time-out.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string outputOf(std::vector<std::string> argv, const std::map<std::string, std::string>& environment) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  Child tool(std::move(argv), environment, out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  tool.wait(std::chrono::seconds(10));
  return text;
}

LineReader::LineReader(int fd) : fd_(fd) {
  thread_ = std::thread([this] {
    std::string partial;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          lines_.push_back(std::move(partial));
          partial.clear();
        } else {
          partial += buffer[i];
        }
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  });
}

LineReader::~LineReader() {
  thread_.join();  // the writer has been ended by then, so read() returns 0
  ::close(fd_);
}

bool LineReader::waitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t checked = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return true;
    }
    return done_;
  }) && checked < lines_.size();
}

std::vector<std::string> LineReader::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

PrivateDesktop::PrivateDesktop(Options options) {
  char pattern[] = "/tmp/velmoran-desktop-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error = "mkdtemp failed";
    return;
  }
  folder_ = pattern;
  std::filesystem::create_directories(folder_ + "/config");
  std::filesystem::create_directories(folder_ + "/runtime");
  std::filesystem::permissions(folder_ + "/runtime", std::filesystem::perms::owner_all);

  if (options.bus) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return;
    }
    // --fork: the daemon prints its address and pid, then leaves this child.
    Child daemon({"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1",
                  "--address=unix:dir=" + folder_},
                 {{"XDG_RUNTIME_DIR", folder_ + "/runtime"}, {"XDG_CONFIG_HOME", folder_ + "/config"}}, out[1]);
    busAddress = readLine(out[0], std::chrono::seconds(10));
    const std::string pid = readLine(out[0], std::chrono::seconds(10));
    ::close(out[0]);
    daemon.wait(std::chrono::seconds(10));
    if (busAddress.empty() || pid.empty()) {
      error = "dbus-daemon did not start";
      return;
    }
    busPid_ = static_cast<pid_t>(std::atol(pid.c_str()));

    int monitorOut[2];
    if (::pipe2(monitorOut, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return;
    }
    monitorProcess_ = std::make_unique<Child>(std::vector<std::string>{"dbus-monitor", "--address", busAddress},
                                              environment(), monitorOut[1]);
    monitor_ = std::make_unique<LineReader>(monitorOut[0]);
    // It reports losing its own name once it has become a monitor.
    if (!monitor_->waitFor([](const std::string& l) { return l.find("member=NameLost") != std::string::npos; },
                           std::chrono::seconds(10))) {
      error = "dbus-monitor did not start";
      return;
    }
  }
  if (options.display) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return;
    }
    // -displayfd: Xvfb picks a free display and writes its number once it
    // listens. -noreset: by default the server resets whenever its last
    // client leaves, and a client connecting meanwhile (the application
    // while a probe's xdotool or xprop leaves) is turned away.
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                                             "-screen", "0", options.screen},
                                    std::map<std::string, std::string>{}, out[1]);
    const std::string number = readLine(out[0], std::chrono::seconds(20));
    ::close(out[0]);
    if (number.empty()) {
      error = "Xvfb did not start";
      return;
    }
    display = ":" + number;
  }
  if (options.display && options.windowManager) {
    windowManager_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, environment());
    if (!windowManagerRunning(environment(), std::chrono::seconds(20))) {
      error = "openbox did not take the display";
      return;
    }
  }
  if (options.wayland) {
    // A socket path in WAYLAND_DISPLAY holds whatever runtime folder a client has.
    waylandSocket_ = folder_ + "/runtime/wayland-velmoran";
    wayland_ = std::make_unique<Child>(
        std::vector<std::string>{"weston", "--backend=headless-backend.so", "--socket=wayland-velmoran",
                                 "--idle-time=0"},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", folder_ + "/runtime"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(waylandSocket_ + ".lock") || !std::filesystem::exists(waylandSocket_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        error = "weston did not start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (options.bus && options.display && options.notificationDaemon) {
    dunst_ = std::make_unique<Child>(std::vector<std::string>{"dunst"}, environment());
    if (!monitor_->waitFor(
            [](const std::string& l) {
              return l.find("string \"org.freedesktop.Notifications\"") != std::string::npos;
            },
            std::chrono::seconds(10))) {
      error = "dunst did not take the notification service";
    }
  }
}

PrivateDesktop::~PrivateDesktop() {
  dunst_.reset();
  windowManager_.reset();
  wayland_.reset();
  if (busPid_ > 0) ::kill(busPid_, SIGTERM);  // the monitor ends with the bus
  monitorProcess_.reset();
  monitor_.reset();
  xvfb_.reset();
  if (!folder_.empty()) {
    std::error_code ignored;  // a leftover temp folder is harmless
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::map<std::string, std::string> PrivateDesktop::environment() const {
  std::map<std::string, std::string> env{{"XDG_CACHE_HOME", folder_ + "/cache"},
                                         {"XDG_CONFIG_HOME", folder_ + "/config"},
                                         {"XDG_RUNTIME_DIR", folder_ + "/runtime"}};
  if (!busAddress.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
  if (!display.empty()) env["DISPLAY"] = display;
  if (!waylandSocket_.empty()) env["WAYLAND_DISPLAY"] = waylandSocket_;
  return env;
}

}  // namespace velmoran::desktop_session
