// Measures what judging a group-writable home costs on a machine of many
// accounts: the one listing of the accounts a request takes, alone and
// inside a Codex connect, probe and disconnect of a home 0775 in the
// user's private group (root's here), and reading account files whole as
// a toolbox's host files are read. Runs as root, in a mount namespace
// of its own where the password and group files are replaced by ones of
// ACCOUNTS accounts, each group listing MEMBERS names (65,536 groups of
// 100 names make a group file of about 60 MB); past 65,536 the listing
// stops at its bound and no group is proven private. Open descriptors are
// counted before and after.
//
// Then the same files as a toolbox's host's, at /run/host/etc, from a
// child in a user namespace mapping only a user of theirs (`unshare -c`),
// whose own /etc lists them alone: a connect reads the host's files only
// when a group must be judged. Beside it, in the same run, the baseline of
// a connect that first reads them, as every connect in a container did.
//
//   account_listing [ACCOUNTS=65536] [ROUNDS=20] [MEMBERS=0]
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "connectors/codex_connector_service.h"
#include "platform/account_lookup.h"

using velmoran::AccountLookup;
using velmoran::connectors::CodexConnectorService;
using Steady = std::chrono::steady_clock;

namespace {

// The user of the toolbox-like container, one of the accounts.
constexpr uid_t kUser = 54321;

// Times `run` `rounds` times: min, median and max in milliseconds.
void report(const char* what, int rounds, const std::function<bool()>& run) {
  std::vector<double> times;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Steady::now();
    if (!run()) ++failed;
    times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%-54s min %7.2f ms  median %7.2f ms  max %7.2f ms%s\n", what, times.front(), times[times.size() / 2],
              times.back(), failed == 0 ? "" : "  (some failed)");
}

// Open descriptors of this process.
long openDescriptors() {
  long count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

bool replace(const std::string& file, const std::string& with) {
  return ::mount(with.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool writeFile(const std::string& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A folder of the container's user at `folder`, `mode`.
bool makeUsersFolder(const std::string& folder, mode_t mode) {
  return ::mkdir(folder.c_str(), mode) == 0 && ::chmod(folder.c_str(), mode) == 0 &&
         ::chown(folder.c_str(), kUser, kUser) == 0;
}

// The connects of a toolbox-like container over the host's files in
// `hostEtc` (shown at /run/host/etc), in a child process; false when the
// container could not be set up.
bool measureInAContainer(const std::string& base, const std::string& hostEtc, int rounds) {
  const std::string own = base + "/own";
  ::mkdir(own.c_str(), 0755);
  const std::string user = std::to_string(kUser);
  bool shown = writeFile(own + "/passwd", "root:x:0:0:root:/root:/bin/sh\nbench:x:" + user + ":" + user +
                                              "::/home/bench:/bin/sh\n") &&
               writeFile(own + "/group", "root:x:0:\nbench:x:" + user + ":\n") &&
               replace("/etc/passwd", own + "/passwd") && replace("/etc/group", own + "/group") &&
               ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && ::mkdir("/run/host", 0755) == 0 &&
               ::mkdir("/run/host/etc", 0755) == 0 &&
               replace("/run/host/etc", hostEtc) && ::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") == 0 &&
               makeUsersFolder("/home/bench", 0755) && makeUsersFolder("/home/shared", 0775);
  if (!shown) {
    std::perror("showing the container's files");
    return false;
  }
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    // A changed uid makes the process undumpable, and its /proc files root's.
    const std::string map = user + " " + user + " 1\n";
    const bool entered = ::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
                         ::setresuid(kUser, kUser, kUser) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0 &&
                         ::unshare(CLONE_NEWUSER) == 0 &&
                         writeFile("/proc/self/setgroups", "deny") && writeFile("/proc/self/uid_map", map) &&
                         writeFile("/proc/self/gid_map", map);
    if (!entered) {
      std::perror("a user namespace");
      ::_exit(1);
    }
    const auto connectAt = [](const char* home) {
      ::setenv("HOME", home, 1);
      return CodexConnectorService::connect(std::string("/usr/bin/true")).ok();
    };
    std::printf("in a toolbox-like container, the host's files at /run/host/etc:\n");
    report("Codex connect, reading the host's files first (before)", rounds, [&] {
      AccountLookup::Operation request;
      (void)request.hostsWaysHome();
      return connectAt("/home/bench");
    });
    report("Codex connect, 0755 home", rounds, [&] { return connectAt("/home/bench"); });
    report("Codex connect, 0775 home, its group judged", rounds, [&] { return connectAt("/home/shared"); });
    report("reading the host's files", rounds, [] {
      AccountLookup::Operation request;
      return request.hostsWaysHome() != nullptr;
    });
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long accounts = argc > 1 ? std::atol(argv[1]) : 65536;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const long members = argc > 3 ? std::atol(argv[3]) : 0;
  if (::geteuid() != 0 || accounts < 1 || rounds < 1 || members < 0) {
    std::fprintf(stderr, "usage, as root: account_listing [ACCOUNTS=65536] [ROUNDS=20] [MEMBERS=0]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("a mount namespace");
    return 1;
  }
  char folder[] = "/tmp/account-listing-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string base = folder;
  {
    std::ofstream passwd(base + "/passwd");
    passwd << "root:x:0:0:root:/root:/bin/sh\n";
    for (long i = 1; i < accounts; ++i) {
      // The container's user has a home to prove its ids by.
      const bool user = 10000 + i == kUser;
      passwd << "user" << i << ":x:" << 10000 + i << ":" << 10000 + i << "::"
             << (user ? "/home/bench:/bin/sh\n" : "/nonexistent:/usr/sbin/nologin\n");
    }
    // Each account in a private group of its own, as useradd makes them,
    // the others listing `members` names.
    std::ofstream group(base + "/group");
    group << "root:x:0:\n";
    for (long i = 1; i < accounts; ++i) {
      group << "user" << i << ":x:" << 10000 + i << ":";
      for (long m = 0; m < members && 10000 + i != kUser; ++m) {
        group << (m == 0 ? "" : ",") << "user" << 1 + (i + m) % (accounts - 1);
      }
      group << "\n";
    }
  }
  std::printf("group file: %.1f MB\n", static_cast<double>(std::filesystem::file_size(base + "/group")) / 1e6);
  if (!replace("/etc/passwd", base + "/passwd") || !replace("/etc/group", base + "/group")) {
    std::perror("mount --bind");
    return 1;
  }
  const std::string home = base + "/home";
  ::mkdir(home.c_str(), 0775);
  ::chmod(home.c_str(), 0775);
  ::setenv("HOME", home.c_str(), 1);

  const long descriptors = openDescriptors();
  const auto listed = AccountLookup::system().accounts(AccountLookup::kMaxAccounts);
  std::printf("%ld accounts: the listing %s\n", accounts,
              !listed.ok()           ? "fails"
              : listed->cutShort ? "stops at its bound"
                                 : ("holds " + std::to_string(listed->accounts.size())).c_str());
  report("listing the accounts", rounds, [] {
    (void)AccountLookup::system().accounts(AccountLookup::kMaxAccounts);
    return true;
  });
  // What a request in a toolbox pays on top: the host's files at
  // /run/host/etc, here the same files, read and listed once.
  report("reading the account files", rounds, [&base] {
    const auto files = AccountLookup::ofFiles(base, 0);
    return files != nullptr && files->accounts(AccountLookup::kMaxAccounts).ok();
  });
  report("judging the private group", rounds, [] {
    AccountLookup::Operation request;
    return request.holding(0, 0) == AccountLookup::Holding::OnlyUser;
  });
  report("Codex connect", rounds, [] { return CodexConnectorService::connect(std::string("/usr/bin/true")).ok(); });
  report("Codex probe", rounds, [] { return CodexConnectorService::isConnected(); });
  report("Codex disconnect", rounds, [] { return CodexConnectorService::disconnect().ok(); });
  std::printf("open descriptors: %ld before, %ld after\n", descriptors, openDescriptors());
  // The host's /etc is open to every account.
  ::chmod(base.c_str(), 0755);
  if (!measureInAContainer(base, base, rounds)) std::fprintf(stderr, "the toolbox-like container failed\n");
  std::error_code ignored;
  ::umount(std::string("/etc/passwd").c_str());
  ::umount(std::string("/etc/group").c_str());
  std::filesystem::remove_all(base, ignored);
  return 0;
}
