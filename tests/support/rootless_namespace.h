#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::testing::rootless_namespace {

// How the namespace maps ids, as the containers users run do. In each the
// host's root is not mapped and shows as the overflow uid.
enum class Map {
  OnlyUser,    // the user to itself, nothing else (`unshare --user --map-current-user`)
  RootIsUser,  // uid 0 inside to the user (`unshare --user --map-root-user`)
  KeepId,      // uid 0 inside to a subordinate id, the user to itself (podman's keep-id: toolbox, distrobox)
  Nothing,     // no map at all (`unshare --user`): the user too shows as the overflow uid
  Rootless,    // uid 0 inside to the user, then 65536 subordinate ids (rootless podman's own, by newuidmap)
};

inline const char* nameOf(Map map) {
  switch (map) {
    case Map::OnlyUser: return "only the user mapped";
    case Map::RootIsUser: return "root inside is the user";
    case Map::KeepId: return "keep-id";
    case Map::Nothing: return "nothing mapped";
    case Map::Rootless: return "rootless podman's own";
  }
  return "";
}

// Where the keep-id map puts the ids other than the user's.
constexpr unsigned kSubordinate = 100000;
constexpr unsigned kMapped = 65536;

inline std::string line(unsigned inside, unsigned outside, unsigned count) {
  return std::to_string(inside) + " " + std::to_string(outside) + " " + std::to_string(count) + "\n";
}

// A map of `id` for `map`, as its lines.
inline std::string lines(Map map, unsigned id) {
  switch (map) {
    case Map::OnlyUser: return line(id, id, 1);
    case Map::RootIsUser: return line(0, id, 1);
    case Map::KeepId:
      return line(0, kSubordinate, id) + line(id, id, 1) + line(id + 1, kSubordinate + id, kMapped - id - 1);
    case Map::Nothing: return {};
    case Map::Rootless: return line(0, id, 1) + line(1, kSubordinate, kMapped);
  }
  return {};
}

// Maps a process cannot write for itself: a privileged helper writes them.
inline bool writtenByParent(Map map) { return map == Map::KeepId || map == Map::Rootless; }
// Maps whose process is root inside, with every capability there.
inline bool rootInside(Map map) { return map == Map::RootIsUser || map == Map::Rootless; }

inline bool writeFile(const std::string& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

// The failing step `step` and the error number.
inline std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Drops every capability: a process that is not root inside its namespace
// holds none there either. The failing step; none when done.
inline std::optional<std::string> dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, none) != 0) return failed("capset");
  return std::nullopt;
}

// In a child whose maps its parent writes: says so on `ready` and waits
// for `mapped`. The failing step; none when done.
inline std::optional<std::string> awaitMaps(int ready, int mapped) {
  char done = 0;
  if (::write(ready, "r", 1) != 1 || ::read(mapped, &done, 1) != 1 || done != 'm') return failed("the parent's map");
  return std::nullopt;
}

// In a child: becomes `user` in a user namespace of its own mapped as
// `map` says, with no capability left unless it is root inside. A map
// written by the parent (keep-id, rootless) waits on `ready` and `mapped`
// (awaitMaps). The failing step and its error number; none when done.
inline std::optional<std::string> enter(uid_t user, gid_t group, Map map, int ready, int mapped) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0) {
    return failed("setresuid");
  }
  // A changed uid makes the process undumpable, and its /proc files root's.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0) return failed("prctl");
  if (::unshare(CLONE_NEWUSER) != 0) return failed("unshare");
  if (!writeFile("/proc/self/setgroups", "deny")) return failed("setgroups");
  if (writtenByParent(map)) {
    if (auto refused = awaitMaps(ready, mapped)) return refused;
  } else if (map != Map::Nothing) {
    if (!writeFile("/proc/self/uid_map", lines(map, user))) return failed("uid_map");
    if (!writeFile("/proc/self/gid_map", lines(map, group))) return failed("gid_map");
  }
  return rootInside(map) ? std::nullopt : dropCapabilities();
}

// What `work` reported from inside the namespace: empty when all went
// well; `refused` when the kernel would not make the namespace, with why.
struct Outcome {
  bool refused = false;
  std::string text;
};

// Adds what the child `child` reports on `report` to `outcome` until it
// closes it, and waits for it; a child that could not make its namespace
// exits 77, and `refusal` says which.
inline Outcome collect(pid_t child, int report, Outcome outcome, const char* refusal) {
  char buffer[4096];
  for (ssize_t n; (n = ::read(report, buffer, sizeof buffer)) > 0;) {
    outcome.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    outcome.text += "\nthe child died";
  } else if (WEXITSTATUS(status) == 77) {
    outcome.refused = true;
    outcome.text = std::string(refusal) + ": " + outcome.text;
  }
  return outcome;
}

// The uid and gid maps a parent writes for its child.
struct ParentMaps {
  std::string uids;
  std::string gids;
};

// Runs `work` in a child process once `enterChild(ready, mapped)` has put
// it in its namespace (the failing step; none when done), and waits for it.
// Given `parentMaps`, this process writes them for the child once it says
// so on `ready`, and answers on `mapped`. `work` says what it found, and
// whether the kernel refused it something; `refusal` names a refusal.
inline Outcome runEntered(const std::function<std::optional<std::string>(int ready, int mapped)>& enterChild,
                          const std::optional<ParentMaps>& parentMaps, const std::function<Outcome()>& work,
                          const char* refusal) {
  int report[2];
  int ready[2];
  int mapped[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(mapped, O_CLOEXEC) != 0) {
    return {false, "pipe: " + std::string(std::strerror(errno))};
  }
  const pid_t child = ::fork();
  if (child < 0) return {false, "fork: " + std::string(std::strerror(errno))};
  if (child == 0) {
    ::close(report[0]);
    ::close(ready[0]);
    ::close(mapped[1]);
    auto refused = enterChild(ready[1], mapped[0]);
    // Gaining the namespace's capabilities made the process undumpable, so
    // that a process in a namespace made inside could not see its /proc
    // files; a program run there (exec) is dumpable again.
    if (!refused && ::prctl(PR_SET_DUMPABLE, 1) != 0) refused = failed("prctl");
    const Outcome done = refused ? Outcome{true, *refused} : work();
    (void)!::write(report[1], done.text.data(), done.text.size());
    ::_exit(done.refused ? 77 : 0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  ::close(mapped[0]);
  Outcome outcome;
  if (parentMaps) {
    // The child has its namespace once it says so, or it failed before.
    char said = 0;
    if (::read(ready[0], &said, 1) == 1) {
      const std::string proc = "/proc/" + std::to_string(child);
      const bool done = writeFile(proc + "/uid_map", parentMaps->uids) && writeFile(proc + "/gid_map", parentMaps->gids);
      if (!done) outcome.text = "the parent's map: " + std::string(std::strerror(errno)) + "\n";
      (void)!::write(mapped[1], done ? "m" : "x", 1);
    }
  }
  ::close(ready[0]);
  ::close(mapped[1]);
  return collect(child, report[0], std::move(outcome), refusal);
}

// Runs `work` in a child process that entered a namespace mapped as `map`
// as `user` and `group`, and waits for it; `work` says what it found, and
// whether the kernel refused it something.
inline Outcome runInsideReporting(uid_t user, gid_t group, Map map, const std::function<Outcome()>& work) {
  std::optional<ParentMaps> parentMaps;
  if (writtenByParent(map)) parentMaps = ParentMaps{lines(map, user), lines(map, group)};
  return runEntered([&](int ready, int mapped) { return enter(user, group, map, ready, mapped); }, parentMaps, work,
                    "the kernel refuses a user namespace");
}

// Runs `work` in a child process that entered a namespace mapped as `map`
// as `user` and `group`, and waits for it.
inline Outcome runInside(uid_t user, gid_t group, Map map, const std::function<std::string()>& work) {
  return runInsideReporting(user, group, map, [&work] { return Outcome{false, work()}; });
}

// The same in a namespace that maps only the user.
inline Outcome runInside(uid_t user, gid_t group, const std::function<std::string()>& work) {
  return runInside(user, group, Map::OnlyUser, work);
}

// Namespaces real tools make one inside another.
enum class Nesting {
  // `unshare -r unshare -r` over the host's files: root inside the inner
  // one is root of the outer, which is the user.
  RootIsUserTwice,
  // podman --userns=keep-id, as toolbox and distrobox run it: podman's own
  // namespace for the user (Map::Rootless), and in it the container's,
  // written by the runtime there: its root to the first subordinate id, the
  // user's id to root outside it, the ids above to themselves.
  PodmanKeepId,
};

inline const char* nameOf(Nesting nesting) {
  return nesting == Nesting::RootIsUserTwice ? "unshare -r twice" : "podman keep-id";
}

// The container's map in podman's own namespace for `id`, as crun writes it.
inline std::string keepIdInRootless(unsigned id) {
  return line(0, 1, id) + line(id, 0, 1) + line(id + 1, id + 1, kMapped - id);
}

// Runs `work` in a child process in a namespace made by a process in
// another, nested as `nesting` says, for `user` and `group` of the host, and
// waits for it.
inline Outcome runNested(uid_t user, gid_t group, Nesting nesting, const std::function<std::string()>& work) {
  const bool podman = nesting == Nesting::PodmanKeepId;
  return runInsideReporting(user, group, podman ? Map::Rootless : Map::RootIsUser, [&] {
    // Here root of the outer namespace, with its capabilities there.
    const auto enterInner = [podman](int ready, int mapped) -> std::optional<std::string> {
      if (::unshare(CLONE_NEWUSER) != 0) return failed("unshare");
      if (podman) {
        if (auto refused = awaitMaps(ready, mapped)) return refused;
        return dropCapabilities();  // the user inside is not root
      }
      if (!writeFile("/proc/self/uid_map", line(0, 0, 1)) || !writeFile("/proc/self/setgroups", "deny") ||
          !writeFile("/proc/self/gid_map", line(0, 0, 1))) {
        return failed("the inner map");
      }
      return std::nullopt;
    };
    std::optional<ParentMaps> runtimeMaps;
    if (podman) runtimeMaps = ParentMaps{keepIdInRootless(user), keepIdInRootless(group)};
    return runEntered(enterInner, runtimeMaps, [&work] { return Outcome{false, work()}; },
                      "the kernel refuses a nested user namespace");
  });
}

// Runs `work` in a child process in a namespace of its own, made from this
// process as `unshare` makes it without privilege: mapped as `map`
// (RootIsUser: `unshare -r`, OnlyUser: `unshare -c`) for this process's
// ids; and waits for it.
inline Outcome runUnshared(Map map, const std::function<std::string()>& work) {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  const auto enterChild = [&](int, int) -> std::optional<std::string> {
    if (::unshare(CLONE_NEWUSER) != 0) return failed("unshare");
    if (!writeFile("/proc/self/setgroups", "deny")) return failed("setgroups");
    if (!writeFile("/proc/self/uid_map", lines(map, user)) || !writeFile("/proc/self/gid_map", lines(map, group))) {
      return failed("the map");
    }
    return rootInside(map) ? std::nullopt : dropCapabilities();
  };
  return runEntered(enterChild, std::nullopt, [&work] { return Outcome{false, work()}; },
                    "the kernel refuses a user namespace");
}

// Where toolbox and distrobox show the host's /etc inside their containers.
constexpr const char* kHostFiles = "/run/host/etc";

// Who owns /run and /run/host, and their modes, where the fixture shows
// the host's files.
struct RunFolders {
  uid_t runOwner = 0;
  mode_t runMode = 0755;
  uid_t hostOwner = 0;
  mode_t hostMode = 0755;
};

// In a mount namespace of root's own, private: hides the marks a container
// runtime leaves (/run, which holds most, left empty; the `container`
// variable), as a host shows none, whatever runs the tests; a test puts a
// mark where it wants one. Where /.dockerenv is there, "/" becomes a copy
// of this one without it, a mount of its own so that user namespaces may
// be made under it (the kernel refuses them in a chroot); glibc then stops
// re-reading nsswitch.conf, which it does only while "/" stays the same.
// The failing step; none when done.
inline std::optional<std::string> rootWithoutContainerMarks() {
  ::unsetenv("container");
  constexpr const char* kRoot = "/run/velmoran-root";
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return failed("mount /run");
  struct stat dockerenv{};
  if (::lstat("/.dockerenv", &dockerenv) != 0) return std::nullopt;
  if (::mkdir(kRoot, 0755) != 0 || ::mount("tmpfs", kRoot, "tmpfs", 0, "mode=0755") != 0) return failed("the root");
  DIR* top = ::opendir("/");
  if (top == nullptr) return failed("opendir /");
  std::optional<std::string> failure;
  while (const dirent* entry = ::readdir(top)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == ".dockerenv" || name == "run") continue;
    const std::string from = "/" + name;
    const std::string to = std::string(kRoot) + "/" + name;
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) continue;
    bool done = true;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
      done = n > 0 && ::symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) == 0;
    } else if (S_ISDIR(st.st_mode)) {
      done = ::mkdir(to.c_str(), 0755) == 0 &&
             ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    } else {
      const int made = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      done = made >= 0 && ::close(made) == 0 && ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    if (!done) {
      failure = failed(("showing " + from).c_str());
      break;
    }
  }
  ::closedir(top);
  if (failure) return failure;
  if (::mkdir((std::string(kRoot) + "/run").c_str(), 0755) != 0) return failed("mkdir /run");
  // pivot_root(".", ".") stacks the old root on the new; detaching it leaves the new.
  if (::chdir(kRoot) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
      ::chdir("/") != 0) {
    return failed("pivot_root");
  }
  return std::nullopt;
}

// Runs `work` in a child process of root's with a mount namespace of its
// own and, unless `keepMarks` (for a test that replaces nsswitch.conf and
// enters no user namespace), no container's marks (rootWithoutContainerMarks),
// where each file or folder named first in `replaced` shows the contents of
// the one named second (the account files, /etc/nsswitch.conf, /home) and,
// given `hostFiles`, the folder it names shows at /run/host/etc, on a /run
// of its own, mounted there or, `hostFilesLinked`, linked there, /run and
// /run/host as `run` says; and waits for it. Namespaces `work` enters keep
// the files so replaced.
inline Outcome runWithFilesReplaced(const std::vector<std::pair<std::string, std::string>>& replaced,
                                    const std::function<std::string()>& work,
                                    const std::optional<std::string>& hostFiles = std::nullopt,
                                    bool hostFilesLinked = false, const RunFolders& run = {},
                                    bool keepMarks = false) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {false, "pipe: " + std::string(std::strerror(errno))};
  const pid_t child = ::fork();
  if (child < 0) return {false, "fork: " + std::string(std::strerror(errno))};
  if (child == 0) {
    ::close(report[0]);
    std::string text;
    bool refused = ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0;
    if (refused) text = std::strerror(errno);
    if (!refused && !keepMarks) {
      if (const auto failure = rootWithoutContainerMarks()) {
        text = *failure;
        refused = true;
      }
    }
    for (const auto& [file, with] : replaced) {
      if (refused) break;
      if (::mount(with.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        text = "mount --bind " + with + " " + file + ": " + std::strerror(errno);
        refused = true;
      }
    }
    if (!refused && hostFiles) {
      refused = ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/host", 0755) != 0;
      if (!refused && hostFilesLinked) {
        refused = ::symlink(hostFiles->c_str(), kHostFiles) != 0;
      } else if (!refused) {
        refused = ::mkdir(kHostFiles, 0755) != 0 || ::mount(hostFiles->c_str(), kHostFiles, nullptr, MS_BIND, nullptr) != 0;
      }
      if (!refused) {
        refused = ::chown("/run", run.runOwner, run.runOwner) != 0 || ::chmod("/run", run.runMode) != 0 ||
                  ::chown("/run/host", run.hostOwner, run.hostOwner) != 0 || ::chmod("/run/host", run.hostMode) != 0;
      }
      if (refused) text = std::string("showing ") + *hostFiles + " at " + kHostFiles + ": " + std::strerror(errno);
    }
    if (!refused) text = work();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(refused ? 77 : 0);
  }
  ::close(report[1]);
  return collect(child, report[0], {}, "the kernel refuses a mount namespace");
}

}  // namespace velmoran::testing::rootless_namespace
