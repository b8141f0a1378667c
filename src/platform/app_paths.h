#pragma once

#include <string>

namespace velmoran {

// Where Velmoran keeps its files under a user's home:
// ~/.local/share/Velmoran/{run,state,bin}. A value; any thread.
struct AppPaths {
  std::string home;

  // $HOME when it is set and absolute, otherwise the user database's entry.
  static std::string resolveHome();
  static AppPaths current() { return AppPaths{resolveHome()}; }
  static AppPaths forHome(std::string homeDirectory) { return AppPaths{std::move(homeDirectory)}; }
  // The folder part of `path`: "." for a bare name, "/" for a file at the root.
  static std::string parentOf(const std::string& path);

  std::string applicationSupport() const { return home + "/.local/share/Velmoran"; }
  std::string runDirectory() const { return applicationSupport() + "/run"; }
  std::string stateDirectory() const { return applicationSupport() + "/state"; }
  std::string binDirectory() const { return applicationSupport() + "/bin"; }
  std::string socketPath() const { return runDirectory() + "/velmoran.sock"; }
  std::string helperFailureLogPath() const { return runDirectory() + "/helper-failures.jsonl"; }
  std::string ledgerPath() const { return stateDirectory() + "/companion.sqlite"; }
  std::string snapshotPath() const { return stateDirectory() + "/sessions.snapshot.json"; }
  // The running application's lock, and the socket through which a later
  // start asks it to come forward.
  std::string instanceLockPath() const { return runDirectory() + "/app.lock"; }
  std::string activationSocketPath() const { return runDirectory() + "/app.sock"; }
  // User defaults (a QSettings file).
  std::string userDefaultsPath() const { return home + "/.config/Velmoran/Velmoran.conf"; }
};

}  // namespace velmoran
