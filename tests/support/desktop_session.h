#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/line_reader.h"

namespace velmoran::desktop_session {

// A child process in a process group of its own, ended (SIGTERM to the
// group, then reaped) when the object goes.
class Child {
 public:
  // Starts `argv` with `environment` overriding the test's own variables;
  // stdout goes to `stdoutFd` when given (it is closed in the parent).
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
        std::optional<int> stdoutFd = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to exit; its exit status, or -1 on a signal or time-out.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// What a desktop tool (xdotool, xprop) prints, read to its end, or what it
// printed within `limit`, after which it is ended.
std::string outputOf(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

using LineReader = line_reader::LineReader;

// A private desktop for one test: a session bus in a temp folder, Xvfb on a
// display number of its own (both sockets a client may reach it by lead to
// it, or the desktop fails to start), optionally openbox as its window manager and dunst as the
// notification service, a headless Weston as a Wayland compositor, and a
// dbus-monitor whose output the test reads.
// Services the bus starts on demand (the accessibility bus) keep their files
// in the desktop's own runtime folder. Never the user's own bus or display.
class PrivateDesktop {
 public:
  struct Options {
    bool bus = true;
    bool display = true;
    bool notificationDaemon = true;
    std::string screen = "640x480x24";  // Xvfb's screen: width x height x depth
    int screens = 1;                     // Xvfb's screens, each as `screen` says
    bool windowManager = false;          // a window manager manages the display
    // Which one: openbox, i3, kwin_x11, xfwm4, fluxbox, icewm or metacity,
    // each with its own defaults as a new user has them.
    std::string windowManagerName = "openbox";
    bool wayland = false;                // a headless Weston beside the X display
  };
  explicit PrivateDesktop(Options options);
  PrivateDesktop() : PrivateDesktop(Options{}) {}
  ~PrivateDesktop();

  // Empty when a piece failed to start; `error` says which.
  bool ok() const { return error.empty(); }
  std::string error;
  std::string busAddress;
  std::string display;  // ":N"
  std::map<std::string, std::string> environment() const;
  LineReader* monitor() { return monitor_.get(); }
  // The running window manager's process (its group leader); -1 without one.
  pid_t windowManagerPid() const;
  // Stops the window manager (SIGSTOP to its group) at a moment it holds
  // no grab of the server: stopped inside one, it would stop every client
  // with it, which no program on the display outlives. False, with `error`
  // set and the manager running, when no such moment comes.
  bool stopWindowManager();
  // Kills the window manager (SIGKILL to its group, even while stopped)
  // and starts the same one again; true once the new one has taken the
  // display.
  bool replaceWindowManager();

 private:
  std::string folder_;
  pid_t busPid_ = -1;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> monitorProcess_;
  std::unique_ptr<LineReader> monitor_;
  std::unique_ptr<Child> dunst_;
  // Starts the window manager named in the options and waits until it
  // has taken the display; false with `error` set when it never does.
  bool startWindowManager();

  Options options_;
  std::unique_ptr<Child> windowManager_;
  std::string waylandSocket_;
  std::unique_ptr<Child> wayland_;
};

}  // namespace velmoran::desktop_session
