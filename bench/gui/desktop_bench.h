#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.h"
#include "support/temp_home.h"

// What the benchmarks that run the application on a private display share:
// CPU time read from /proc, and waits for what the display shows.
namespace velmoran::desktop_bench {

using namespace std::chrono_literals;

// utime + stime in a /proc stat file: a process's (/proc/<pid>/stat) or
// one of its threads' (/proc/<pid>/task/<tid>/stat).
inline long ticksIn(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  return values.size() > 12 ? std::stol(values[11]) + std::stol(values[12]) : 0;
}

// The share of one core each stat file of ticksIn counted over the same
// `seconds`, in the order given.
inline std::vector<double> coreShares(const std::vector<std::string>& statPaths, int seconds) {
  std::vector<long> before;
  for (const std::string& path : statPaths) before.push_back(ticksIn(path));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<double> shares;
  for (std::size_t i = 0; i < statPaths.size(); ++i) {
    shares.push_back(static_cast<double>(ticksIn(statPaths[i]) - before[i]) / tick / elapsed);
  }
  return shares;
}

inline std::string statOf(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

template <typename Pred>
bool waitFor(Pred done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The application's environment on `desktop` (the xcb platform) for a
// user past the first-run guide, at home in `home`.
inline std::map<std::string, std::string> pastTheGuide(const desktop_session::PrivateDesktop& desktop,
                                                       testing::TempHome& home) {
  home.writeFile(".config/Velmoran/Velmoran.conf", "[General]\nvelmoran.welcome.completed.v1=true\n");
  auto environment = desktop.environment();
  environment["HOME"] = home.path();
  environment["XDG_RUNTIME_DIR"] = home.path();
  environment["QT_QPA_PLATFORM"] = "xcb";
  return environment;
}

inline bool windowShows(const desktop_session::PrivateDesktop& desktop, const char* title) {
  return !desktop_session::outputOf({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + title + "$"},
                                    desktop.environment())
              .empty();
}

}  // namespace velmoran::desktop_bench
