// Events through the running application: socket → ledger → state.
//
// 1. Throughput: 16 senders deliver 20,000 hook events of distinct sessions
//    as the hook helper does (one connection per event); timed until the
//    state holds every session. Baseline in the same run: the same senders
//    against a bare socket server whose handler only counts.
// 2. Latency at 200 events/s: from a sender's send to the session showing
//    in the state, p50 and p99.
//    Both with the ledger on tmpfs (/dev/shm) and on disk (/tmp).
// 3. The application process itself: CPU while idle with 50 sessions, and
//    resident memory once 2,000 sessions are in the ledger.
//
//   application_events [events, default 20000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/local_backend.h"
#include "intake/codex_hook_projector.h"
#include "intake/unix_socket_server.h"
#include "platform/clock.h"
#include "state/prototype_store.h"
#include "pump_scheduler.h"

namespace {

using Steady = std::chrono::steady_clock;
using velmoran::intake::UnixSocketServer;

using velmoran::pump_scheduler::PumpScheduler;

std::string eventLine(const std::string& sessionID) {
  const std::string hook = nlohmann::json{{"session_id", sessionID},
                                          {"turn_id", "t1"},
                                          {"hook_event_name", "SessionStart"},
                                          {"cwd", "/home/me/velmoran"}}
                               .dump();
  return velmoran::intake::CodexHookProjector::project(hook, velmoran::SystemClock::shared().now())
      ->encoded()
      .value();
}

std::vector<std::string> eventLines(const std::string& prefix, int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) lines.push_back(eventLine(prefix + std::to_string(i)));
  return lines;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::string makeHome(const char* parent) {
  std::string pattern = std::string(parent) + "/velmoran-bench-XXXXXX";
  return ::mkdtemp(pattern.data());
}

// Sends every line from `senders` threads; returns the time the first send began.
void sendAll(const std::vector<std::string>& lines, const std::string& socket, int senders) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < lines.size(); i = next++) {
        if (!UnixSocketServer::send(lines[i], socket).ok()) std::fprintf(stderr, "send failed\n");
      }
    });
  }
  for (auto& t : threads) t.join();
}

struct Running {
  explicit Running(const std::string& home) {
    velmoran::backend::LocalBackendOptions options;
    options.paths = velmoran::AppPaths::forHome(home);
    options.systemLog = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    backend = std::make_unique<velmoran::backend::LocalBackend>(main, store, options);
    backend->start();
    while (!backend->isRunning()) main.pump();
  }
  ~Running() { backend.reset(); }
  PumpScheduler main;
  velmoran::state::MemoryUserDefaults defaults;
  velmoran::state::PrototypeStore store{main, defaults};
  std::unique_ptr<velmoran::backend::LocalBackend> backend;
};

void throughput(const char* label, const char* parent, int events) {
  const std::string home = makeHome(parent);
  const auto lines = eventLines("tp-", events);
  double appRate = 0;
  {
    Running app(home);
    const std::string socket = velmoran::AppPaths::forHome(home).socketPath();
    const auto start = Steady::now();
    std::thread senders([&] { sendAll(lines, socket, 16); });
    while (app.store.liveSessions().get().size() < static_cast<std::size_t>(events)) app.main.pump();
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    senders.join();
    appRate = events / seconds;
  }
  std::filesystem::remove_all(home);

  // Baseline: the same senders, a handler that only counts.
  const std::string bareHome = makeHome(parent);
  const std::string bareSocket = bareHome + "/bare.sock";
  std::atomic<int> received{0};
  double bareRate = 0;
  {
    UnixSocketServer bare(bareSocket);
    if (!bare.start([&](std::string_view) -> std::optional<std::string> {
          ++received;
          return std::nullopt;
        }).ok()) {
      std::fprintf(stderr, "bare server failed\n");
    }
    const auto start = Steady::now();
    sendAll(lines, bareSocket, 16);
    while (received.load() < events) std::this_thread::yield();
    bareRate = events / std::chrono::duration<double>(Steady::now() - start).count();
  }
  std::filesystem::remove_all(bareHome);
  std::printf("%-6s throughput: %8.0f events/s to the state   (bare socket %8.0f lines/s, ratio %.2f)\n", label,
              appRate, bareRate, bareRate / appRate);
}

void latency(const char* label, const char* parent, int perSecond, int events) {
  const std::string home = makeHome(parent);
  const auto lines = eventLines("lat-", events);
  std::vector<Steady::time_point> sent(static_cast<std::size_t>(events));
  std::vector<double> millis;
  {
    Running app(home);
    std::vector<bool> seen(static_cast<std::size_t>(events), false);
    std::atomic<int> sentCount{0};
    std::mutex sentMu;  // guards sent
    const auto id = app.store.liveSessions().observe([&] {
      const auto now = Steady::now();
      const std::lock_guard lock(sentMu);
      for (const auto& session : app.store.liveSessions().get()) {
        const int i = std::atoi(session.sessionID.c_str() + 4);
        if (i < 0 || i >= events || seen[static_cast<std::size_t>(i)]) continue;
        seen[static_cast<std::size_t>(i)] = true;
        millis.push_back(std::chrono::duration<double, std::milli>(now - sent[static_cast<std::size_t>(i)]).count());
      }
    });
    const std::string socket = velmoran::AppPaths::forHome(home).socketPath();
    std::thread sender([&] {
      const auto start = Steady::now();
      for (int i = 0; i < events; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / perSecond));
        {
          const std::lock_guard lock(sentMu);
          sent[static_cast<std::size_t>(i)] = Steady::now();
        }
        (void)UnixSocketServer::send(lines[static_cast<std::size_t>(i)], socket);
        ++sentCount;
      }
    });
    while (true) {
      app.main.pump();
      const std::lock_guard lock(sentMu);
      if (millis.size() == static_cast<std::size_t>(events)) break;
    }
    sender.join();
    app.store.liveSessions().unobserve(id);
  }
  std::filesystem::remove_all(home);
  std::printf("%-6s latency at %d events/s: p50 %.2f ms, p99 %.2f ms (send to state, %d events)\n", label, perSecond,
              percentile(millis, 0.5), percentile(millis, 0.99), events);
}

long processTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  return values.size() > 12 ? std::stol(values[11]) + std::stol(values[12]) : 0;  // utime + stime
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void applicationProcess() {
  const std::string home = makeHome("/tmp");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::execl(VELMORAN_BINARY_PATH, VELMORAN_BINARY_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string socket = velmoran::AppPaths::forHome(home).socketPath();
  const auto lines = eventLines("app-", 2000);
  // Waits until the application listens.
  while (!UnixSocketServer::send(lines[0], socket).ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sendAll(std::vector<std::string>(lines.begin() + 1, lines.begin() + 50), socket, 4);
  std::this_thread::sleep_for(std::chrono::seconds(7));  // the snapshot's 5 s delay passes
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const long before = processTicks(pid);
  const auto start = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const double busy = static_cast<double>(processTicks(pid) - before) / static_cast<double>(ticksPerSecond);
  const double idleShare = busy / std::chrono::duration<double>(Steady::now() - start).count();
  const long rss50 = residentKiB(pid);
  sendAll(std::vector<std::string>(lines.begin() + 50, lines.end()), socket, 8);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const long rss2000 = residentKiB(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
  std::printf("application idle with 50 sessions: %.2f %% of one core; resident %.1f MiB\n", idleShare * 100,
              rss50 / 1024.0);
  std::printf("application with 2,000 sessions: resident %.1f MiB\n", rss2000 / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  throughput("tmpfs", "/dev/shm", events);
  throughput("disk", "/tmp", events);
  latency("tmpfs", "/dev/shm", 200, 1000);
  latency("disk", "/tmp", 200, 1000);
  applicationProcess();
  return 0;
}
