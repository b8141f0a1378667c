#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace velmoran::testing::rootless_namespace {

// In a child: becomes `user` in a user namespace of its own where root is
// not mapped, as in a rootless container (podman, toolbox, distrobox):
// root's files show as the overflow uid there. The failing step and its
// error number; none when done.
inline std::optional<std::string> enter(uid_t user, gid_t group) {
  const auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
  if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0) {
    return failed("setresuid");
  }
  // A changed uid makes the process undumpable, and its /proc files root's.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0) return failed("prctl");
  if (::unshare(CLONE_NEWUSER) != 0) return failed("unshare");
  const auto writeFile = [](const std::string& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  if (!writeFile("/proc/self/setgroups", "deny")) return failed("setgroups");
  if (!writeFile("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1")) return failed("uid_map");
  if (!writeFile("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1")) return failed("gid_map");
  return std::nullopt;
}

// What `work` reported from inside the namespace: empty when all went
// well; `refused` when the kernel would not make the namespace, with why.
struct Outcome {
  bool refused = false;
  std::string text;
};

// Runs `work` in a child process that entered a rootless namespace as
// `user` and `group`, and waits for it.
inline Outcome runInside(uid_t user, gid_t group, const std::function<std::string()>& work) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {false, "pipe: " + std::string(std::strerror(errno))};
  const pid_t child = ::fork();
  if (child < 0) return {false, "fork: " + std::string(std::strerror(errno))};
  if (child == 0) {
    ::close(report[0]);
    const auto refused = enter(user, group);
    const std::string text = refused ? *refused : work();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(refused ? 77 : 0);
  }
  ::close(report[1]);
  Outcome outcome;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    outcome.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    outcome.text += "\nthe child died";
  } else if (WEXITSTATUS(status) == 77) {
    outcome.refused = true;
    outcome.text = "the kernel refuses a user namespace: " + outcome.text;
  }
  return outcome;
}

}  // namespace velmoran::testing::rootless_namespace
