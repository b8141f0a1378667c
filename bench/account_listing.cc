// Measures what judging a group-writable home costs on a machine of many
// accounts: the one listing of the accounts a request takes, alone and
// inside a Codex connect, probe and disconnect of a home 0775 in the
// user's private group (root's here), and reading account files whole as
// a toolbox's host files are read. Runs as root, in a mount namespace
// of its own where the password and group files are replaced by ones of
// ACCOUNTS accounts; past 65,536 the listing stops at its bound and the
// private group is taken on the convention. Open descriptors are counted
// before and after.
//
//   account_listing [ACCOUNTS=65536] [ROUNDS=20]
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
  std::printf("%-34s min %7.2f ms  median %7.2f ms  max %7.2f ms%s\n", what, times.front(), times[times.size() / 2],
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

}  // namespace

int main(int argc, char** argv) {
  const long accounts = argc > 1 ? std::atol(argv[1]) : 65536;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  if (::geteuid() != 0 || accounts < 1 || rounds < 1) {
    std::fprintf(stderr, "usage, as root: account_listing [ACCOUNTS=65536] [ROUNDS=20]\n");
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
      passwd << "user" << i << ":x:" << 10000 + i << ":" << 10000 + i << "::/nonexistent:/usr/sbin/nologin\n";
    }
    // Each account in a private group of its own, as useradd makes them.
    std::ofstream group(base + "/group");
    group << "root:x:0:\n";
    for (long i = 1; i < accounts; ++i) group << "user" << i << ":x:" << 10000 + i << ":\n";
  }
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
  std::error_code ignored;
  ::umount(std::string("/etc/passwd").c_str());
  ::umount(std::string("/etc/group").c_str());
  std::filesystem::remove_all(base, ignored);
  return 0;
}
