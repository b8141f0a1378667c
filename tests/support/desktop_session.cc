#include "support/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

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

// Reads until a newline, the end of the stream or the deadline.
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

// Whether `fd` has something to read (or has hung up) before `child` exits
// (0: no child to watch) or the deadline passes.
bool readableBeforeExit(int fd, pid_t child, std::chrono::steady_clock::time_point deadline) {
  if (child < 0) return false;
  // A pidfd turns readable when the child exits, so a piece that fails to
  // start is reported at once rather than at the deadline.
  const int pidfd = child == 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};  // poll skips a negative fd
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) >= 0 || errno != EINTR) break;
  }
  if (pidfd >= 0) ::close(pidfd);
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The process listening on the Unix socket `address` (abstract where it
// starts with a NUL), as the kernel names the peer of a connection to it;
// none where nothing listens there.
std::optional<pid_t> listenerOf(const std::string& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::size_t length = std::min(address.size(), sizeof to.sun_path);
  std::memcpy(to.sun_path, address.data(), length);
  std::optional<pid_t> pid;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
    pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

xcb_atom_t atomNamed(xcb_connection_t* connection, std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// The window the root's _NET_SUPPORTING_WM_CHECK names, while it exists:
// a window manager killed leaves the property behind, naming its window
// that went with it.
std::optional<xcb_window_t> checkWindow(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t check) {
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
  std::optional<xcb_window_t> named;
  if (reply != nullptr && reply->type == xcb_atom_t{XCB_ATOM_WINDOW} && xcb_get_property_value_length(reply) == 4) {
    named = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  if (!named || *named == XCB_NONE) return std::nullopt;
  xcb_generic_error_t* gone = nullptr;
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, *named), &gone);
  std::free(gone);
  const bool exists = attributes != nullptr;
  std::free(attributes);
  return exists ? named : std::nullopt;
}

// Waits for `manager` to announce itself on `display`: a window manager sets
// _NET_SUPPORTING_WM_CHECK on the root once it redirects the root's
// children, so a window mapped after that is managed. The root's
// PropertyNotify says when; false if `manager` exits first or at `deadline`.
bool windowManagerAnnounced(const std::string& display, const Child& manager,
                            std::chrono::steady_clock::time_point deadline) {
  int screen = 0;
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(display.c_str(), &screen), &xcb_disconnect);
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c)) return false;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return false;
  const xcb_window_t root = roots.data->root;
  const xcb_atom_t check = atomNamed(c, "_NET_SUPPORTING_WM_CHECK");
  if (check == XCB_ATOM_NONE) return false;
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  // Read after the events are selected, so an announcement in between is
  // either seen here or arrives as an event.
  if (checkWindow(c, root, check)) return true;
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const bool announced = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                             reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == check;
      std::free(event);
      if (announced && checkWindow(c, root, check)) return true;
    }
    if (xcb_connection_has_error(c)) return false;
    if (!readableBeforeExit(xcb_get_file_descriptor(c), manager.pid(), deadline)) return false;
  }
}

// Waits until the window manager's check window on `display` is gone: the
// server has closed the connection of a manager killed. False at `deadline`.
bool checkWindowGone(const std::string& display, std::chrono::steady_clock::time_point deadline) {
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c)) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t check = atomNamed(c, "_NET_SUPPORTING_WM_CHECK");
  const auto named = checkWindow(c, root, check);
  if (!named) return true;
  // Its DestroyNotify says when.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, *named, XCB_CW_EVENT_MASK, &mask);
  if (!checkWindow(c, root, check)) return true;
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const bool destroyed = (event->response_type & 0x7F) == XCB_DESTROY_NOTIFY;
      std::free(event);
      if (destroyed) return true;
    }
    if (xcb_connection_has_error(c)) return false;
    if (!readableBeforeExit(xcb_get_file_descriptor(c), 0, deadline)) return false;
  }
}

// Whether every thread of the process `leader` is stopped by a signal
// before `deadline`: a stop signal takes each thread as it next runs, not
// at once.
bool allThreadsStopped(pid_t leader, std::chrono::steady_clock::time_point deadline) {
  const std::string tasks = "/proc/" + std::to_string(leader) + "/task";
  while (true) {
    bool stopped = true;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator(tasks, failed)) {
      std::string stat;
      if (FILE* file = std::fopen((task.path() / "stat").c_str(), "r")) {
        char buffer[512];
        stat.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
        std::fclose(file);
      }
      // The state follows the command's closing parenthesis.
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'T') stopped = false;
    }
    if (failed) return false;
    if (stopped) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(1000);
  }
}

// Whether the reply to request `sequence` on `c` arrives before `deadline`.
bool replyBefore(xcb_connection_t* c, unsigned int sequence, std::chrono::steady_clock::time_point deadline) {
  while (xcb_connection_has_error(c) == 0) {
    void* reply = nullptr;
    xcb_generic_error_t* failure = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &failure) != 0) {
      std::free(reply);
      std::free(failure);
      return true;
    }
    if (!readableBeforeExit(xcb_get_file_descriptor(c), 0, deadline)) return false;
  }
  return false;
}

// The command line of the window manager `name`, with what it needs in
// `folder` (i3's configuration: its defaults without a bar or a wizard).
std::vector<std::string> windowManagerCommand(const std::string& name, const std::string& folder) {
  if (name == "i3") {
    const std::string config = folder + "/i3.config";
    if (FILE* file = std::fopen(config.c_str(), "w")) {
      std::fputs("# i3 config file (v4)\nfont pango:monospace 8\nfloating_modifier Mod1\n", file);
      std::fclose(file);
    }
    return {"i3", "-c", config};
  }
  // openbox announces itself before it has taken the windows already
  // there, and a map request sent in between can go unanswered for good: it
  // runs its start-up command only once it has, which marks that moment.
  if (name == "openbox") return {"openbox", "--startup", "touch '" + folder + "/openbox-started'"};
  if (name == "kwin_x11") return {"kwin_x11", "--replace"};
  if (name == "metacity") return {"metacity", "--replace"};
  if (name == "xfwm4") return {"xfwm4", "--replace"};
  return {name};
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

std::string outputOf(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Child tool(std::move(argv), environment, out[1]);
  std::string text;
  char buffer[4096];
  // A tool blocked on a display that answers nothing is ended with what it
  // printed so far, rather than holding the test to ctest's limit.
  while (readableBeforeExit(out[0], 0, deadline)) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  tool.wait(std::chrono::ceil<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  return text;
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
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"};
    for (int screen = 0; screen < options.screens; ++screen) {
      argv.insert(argv.end(), {"-screen", std::to_string(screen), options.screen});
    }
    xvfb_ = std::make_unique<Child>(std::move(argv), std::map<std::string, std::string>{}, out[1]);
    const std::string number = readLine(out[0], std::chrono::seconds(20));
    ::close(out[0]);
    if (number.empty()) {
      error = "Xvfb did not start";
      return;
    }
    display = ":" + number;
    // A client reaches display N at the abstract socket first, then at the
    // file, both named /tmp/.X11-unix/XN. Xvfb takes a number only where it
    // could bind both, but another root (a chroot beside other work) shares
    // the machine's abstract sockets and not its /tmp: the test must be
    // sure both lead to its own server, or say so.
    const std::string socket = "/tmp/.X11-unix/X" + number;
    for (const std::string& address : {std::string(1, '\0') + socket, socket}) {
      const std::optional<pid_t> listener = listenerOf(address);
      if (listener != xvfb_->pid()) {
        const std::string shown = address[0] == '\0' ? "@" + socket : socket;
        error = "display " + display + " is not the test's own: " + shown +
                (listener ? " leads to process " + std::to_string(*listener) : " leads nowhere") + ", not to Xvfb (" +
                std::to_string(xvfb_->pid()) + ")";
        return;
      }
    }
  }
  options_ = options;
  if (options.display && options.windowManager && !startWindowManager()) return;
  if (options.wayland) {
    // A socket path in WAYLAND_DISPLAY holds whatever runtime folder a client has.
    waylandSocket_ = folder_ + "/runtime/wayland-velmoran";
    // Weston's systemd-notify module sends READY=1 to NOTIFY_SOCKET once
    // its socket listens.
    const std::string notifyPath = folder_ + "/weston-notify";
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
    if (notify < 0 || ::bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (notify >= 0) ::close(notify);
      error = "notify socket failed";
      return;
    }
    wayland_ = std::make_unique<Child>(
        std::vector<std::string>{"weston", "--backend=headless-backend.so", "--socket=wayland-velmoran",
                                 "--idle-time=0", "--modules=systemd-notify.so"},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", folder_ + "/runtime"}, {"NOTIFY_SOCKET", notifyPath}});
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready && readableBeforeExit(notify, wayland_->pid(), deadline)) {
      char message[256];
      const ssize_t n = ::recv(notify, message, sizeof message, 0);
      if (n < 0 && errno != EINTR) break;
      // One datagram holds newline-separated assignments.
      const std::string text(message, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      ready = ("\n" + text + "\n").find("\nREADY=1\n") != std::string::npos;
    }
    ::close(notify);
    if (!ready) {
      error = "weston did not start";
      return;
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

bool PrivateDesktop::startWindowManager() {
  std::map<std::string, std::string> env = environment();
  // The Qt and GTK managers on the display, whatever platform the test runs on.
  env["QT_QPA_PLATFORM"] = "xcb";
  if (options_.windowManagerName == "fluxbox") {
    // fluxbox sets its style's wallpaper and restores the user's last one
    // at its start through fbsetbg, which opens a message box at the centre
    // of the screen some time later when it finds none of its wallpaper
    // setters, or when the setter fails: over a test's window, taking the
    // keyboard. In a home of its own (as a new user's, shared by no other
    // test) with the style's wallpaper left out and fluxbox's own setter
    // named, fbsetbg finds no wallpaper to set and leaves the screen alone.
    const std::string home = folder_ + "/fluxbox-home";
    std::filesystem::create_directories(home + "/.fluxbox");
    if (FILE* file = std::fopen((home + "/.fluxbox/overlay").c_str(), "w")) {
      std::fputs("background: none\n", file);
      std::fclose(file);
    }
    env["HOME"] = home;
    env["wpsetters"] = "fbsetroot";
  }
  const std::string started = folder_ + "/openbox-started";
  std::filesystem::remove(started);
  windowManager_ = std::make_unique<Child>(windowManagerCommand(options_.windowManagerName, folder_), env);
  // KWin takes 10 to 30 s to start on a loaded machine.
  if (!windowManagerAnnounced(display, *windowManager_, std::chrono::steady_clock::now() + std::chrono::seconds(90))) {
    error = options_.windowManagerName + " did not take the display";
    return false;
  }
  if (options_.windowManagerName == "openbox") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!std::filesystem::exists(started)) {
      if (std::chrono::steady_clock::now() > deadline || windowManager_->wait(std::chrono::milliseconds(10)) != -1) {
        error = "openbox did not finish its start";
        return false;
      }
    }
  }
  return true;
}

pid_t PrivateDesktop::windowManagerPid() const { return windowManager_ ? windowManager_->pid() : -1; }

bool PrivateDesktop::stopWindowManager() {
  if (!windowManager_) return false;
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c)) return false;
  const pid_t group = windowManager_->pid();
  for (int attempt = 0; attempt < 50; ++attempt) {
    ::kill(-group, SIGSTOP);
    if (!allThreadsStopped(group, std::chrono::steady_clock::now() + std::chrono::seconds(10))) break;
    // The server answers another client only while the manager holds no
    // grab of it.
    const xcb_get_input_focus_cookie_t asked = xcb_get_input_focus(c);
    xcb_flush(c);
    if (replyBefore(c, asked.sequence, std::chrono::steady_clock::now() + std::chrono::seconds(1))) return true;
    ::kill(-group, SIGCONT);
    if (!replyBefore(c, asked.sequence, std::chrono::steady_clock::now() + std::chrono::seconds(10))) break;
  }
  ::kill(-group, SIGCONT);
  error = options_.windowManagerName + " could not be stopped between its requests";
  return false;
}

bool PrivateDesktop::replaceWindowManager() {
  if (!windowManager_) return false;
  ::kill(-windowManager_->pid(), SIGKILL);
  windowManager_->wait(std::chrono::seconds(10));
  if (!checkWindowGone(display, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    error = "the killed window manager's window stayed";
    return false;
  }
  return startWindowManager();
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
