// Events through the running application: socket → ledger → state.
//
// 1. Throughput: 16 senders deliver 20,000 hook events of distinct sessions
//    as the hook helper does (one connection per event); timed until the
//    state holds every session. Baseline in the same run: the same senders
//    against a bare socket server whose handler only counts.
// 2. Latency at 200 events/s: from a sender's send to the session showing
//    in the state, p50 and p99.
//    Both with the ledger on tmpfs (/dev/shm) and on disk (/tmp).
// 3. Events reaching the state while 2,000 sessions are held: rounds of
//    one state change per session, timed until every change is announced.
// 4. The main thread's turns while 1,000 new sessions arrive within 1 s
//    beside 2,000 held: p50, p99 and the longest task run.
// 5. 1,000 Codex Desktop questions for conversations the store has not
//    seen, handed to the store as the bridge does: the longest call, the
//    total and the heap the store keeps.
// 6. The heap the state object holds for 2,000 sessions.
// 7. The application process itself: resident memory with 0, 200 and 2,000
//    sessions beside a minimal Qt Widgets program (the floor), and CPU while
//    idle with 50 sessions.
// 8. A long history: a ledger of 20,000 sessions and 200,000 work intervals
//    over the past year. The ledger thread's session list per event burst
//    (what the state holds, beside the whole list), then events reaching
//    the state (2,000 from 16 senders) and the event latency at 200 events/s
//    (p50, p99), each without and with the work timeline reading the year
//    over and over, as the application wires it.
//
//   application_events [events, default 20000] [state: only 3 to 6;
//                                               history: only 8]
#include <malloc.h>
#include <sqlite3.h>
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
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/local_backend.h"
#include "ledger/sqlite_store.h"
#include "desktop_bridge/codex_desktop_ipc_projector.h"
#include "intake/codex_hook_projector.h"
#include "intake/unix_socket_client.h"
#include "intake/unix_socket_server.h"
#include "platform/clock.h"
#include "state/app_state.h"
#include "pump_scheduler.h"

namespace {

using Steady = std::chrono::steady_clock;
using velmoran::intake::UnixSocketClient;
using velmoran::intake::UnixSocketServer;

using velmoran::pump_scheduler::PumpScheduler;

std::string eventLine(const std::string& sessionID, const char* hookName = "SessionStart",
                      const std::string& turnID = "t1") {
  const std::string hook = nlohmann::json{{"session_id", sessionID},
                                          {"turn_id", turnID},
                                          {"hook_event_name", hookName},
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
        if (!UnixSocketClient::send(lines[i], socket).ok()) std::fprintf(stderr, "send failed\n");
      }
    });
  }
  for (auto& t : threads) t.join();
}

struct Running {
  explicit Running(const std::string& home) : home_(home) {
    velmoran::backend::LocalBackendOptions options;
    options.paths = velmoran::AppPaths::forHome(home);
    options.systemLog = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    options.announceStateChange = [this](const velmoran::ledger::AgentSession& session,
                                         const velmoran::ledger::NormalizedEvent&) {
      ++announced;
      if (onAnnounce) onAnnounce(session);
    };
    backend = std::make_unique<velmoran::backend::LocalBackend>(main, store, options);
    backend->start();
    while (!backend->isRunning()) main.pump();
  }
  ~Running() { backend.reset(); }
  // Sends sessions of their own and waits until the state holds them.
  void hold(const std::vector<std::string>& lines) {
    const std::size_t before = store.live().sessions().get().size();
    sendAll(lines, velmoran::AppPaths::forHome(home_).socketPath(), 16);
    while (store.live().sessions().get().size() < before + lines.size()) main.pump();
  }
  std::string home_;
  long announced = 0;  // main thread
  std::function<void(const velmoran::ledger::AgentSession&)> onAnnounce;  // main thread
  PumpScheduler main;
  velmoran::MemoryUserDefaults defaults;
  velmoran::state::AppState store{main, defaults};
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
    // Every event makes a new session, which is announced: the count holds
    // past the number of sessions the state keeps in memory.
    while (app.announced < events) app.main.pump();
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
    const auto id = app.store.live().sessions().observe([&] {
      const auto now = Steady::now();
      const std::lock_guard lock(sentMu);
      for (const auto& session : app.store.live().sessions().get()) {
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
        (void)UnixSocketClient::send(lines[static_cast<std::size_t>(i)], socket);
        ++sentCount;
      }
    });
    while (true) {
      app.main.pump();
      const std::lock_guard lock(sentMu);
      if (millis.size() == static_cast<std::size_t>(events)) break;
    }
    sender.join();
    app.store.live().sessions().unobserve(id);
  }
  std::filesystem::remove_all(home);
  std::printf("%-6s latency at %d events/s: p50 %.2f ms, p99 %.2f ms (send to state, %d events)\n", label, perSecond,
              percentile(millis, 0.5), percentile(millis, 0.99), events);
}

void heldThroughput(const char* label, const char* parent, int rounds) {
  constexpr int kHeld = 2000;
  const std::string home = makeHome(parent);
  double rate = 0;
  {
    Running app(home);
    app.hold(eventLines("held-", kHeld));
    const std::string socket = velmoran::AppPaths::forHome(home).socketPath();
    // Each round changes every session's state once, a finished turn or a
    // new prompt of a turn of its own, so every event is applied and
    // announced. A round's lines are made after the previous round was
    // applied (the ledger drops an event older than the session), and
    // outside the timing.
    const long before = app.announced;
    double seconds = 0;
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::string> lines;
      for (int i = 0; i < kHeld; ++i) {
        lines.push_back(eventLine("held-" + std::to_string(i), r % 2 == 0 ? "Stop" : "UserPromptSubmit",
                                  "turn-" + std::to_string(r / 2 + 2)));
      }
      const auto start = Steady::now();
      std::thread senders([&] { sendAll(lines, socket, 16); });
      while (app.announced < before + static_cast<long>(r + 1) * kHeld) app.main.pump();
      seconds += std::chrono::duration<double>(Steady::now() - start).count();
      senders.join();
    }
    rate = static_cast<double>(app.announced - before) / seconds;
  }
  std::filesystem::remove_all(home);
  std::printf("%-6s with 2,000 sessions held: %8.0f events/s to the state (%d rounds of one change per session)\n",
              label, rate, rounds);
}

void arrivalStalls(const char* label, const char* parent) {
  const std::string home = makeHome(parent);
  std::vector<double> turns;
  double seconds = 0;
  {
    Running app(home);
    app.hold(eventLines("base-", 2000));
    const auto lines = eventLines("new-", 1000);
    const std::string socket = velmoran::AppPaths::forHome(home).socketPath();
    app.main.taskMillis = &turns;
    const auto start = Steady::now();
    std::thread sender([&] {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * static_cast<long>(i)));
        (void)UnixSocketClient::send(lines[i], socket);
      }
    });
    while (app.store.live().sessions().get().size() < 3000) app.main.pump();
    seconds = std::chrono::duration<double>(Steady::now() - start).count();
    sender.join();
    app.main.taskMillis = nullptr;
  }
  std::filesystem::remove_all(home);
  double busy = 0;
  for (double t : turns) busy += t;
  std::printf("%-6s 1,000 new sessions in 1 s beside 2,000: main-thread turns p50 %.2f ms, p99 %.2f ms, "
              "worst %.2f ms; busy %.0f ms of %.0f ms\n",
              label, percentile(turns, 0.5), percentile(turns, 0.99),
              turns.empty() ? 0.0 : *std::max_element(turns.begin(), turns.end()), busy, seconds * 1000);
}

velmoran::ledger::AgentSession liveSession(const std::string& id, velmoran::ledger::AgentSessionState state,
                                           velmoran::Instant at) {
  velmoran::ledger::AgentSession s;
  s.provider = "codex";
  s.sessionID = id;
  s.projectName = "velmoran";
  s.title = "整理本地工作记录 " + id;
  s.state = state;
  s.firstSeenAt = at;
  s.lastActivityAt = at;
  s.revision = 1;
  return s;
}

std::size_t heapBytes() { return mallinfo2().uordblks; }

void desktopQuestions() {
  using velmoran::ledger::AgentSessionState;
  PumpScheduler main;
  velmoran::MemoryUserDefaults defaults;
  const std::size_t heapBefore = heapBytes();
  double longest = 0;
  double total = 0;
  velmoran::state::AppState store(main, defaults);
  store.interactions().setCodexDesktopIPCEnabled(true);
  const velmoran::Instant now = velmoran::SystemClock::shared().now();
  std::vector<velmoran::ledger::AgentSession> sessions{liveSession("first", AgentSessionState::Working, now)};
  store.live().restore(sessions);
  for (int i = 0; i < 1000; ++i) {
    velmoran::state::CodexDesktopQuestionRequest request;
    request.conversationID = "unknown-" + std::to_string(i);
    request.requestID = "request-" + std::to_string(i);
    for (int q = 0; q < 3; ++q) {
      request.questions.push_back(
          {"q" + std::to_string(q), "选择", std::string(400, 'x'), {"甲", "乙", "丙", "丁"}, false, true, false});
    }
    const auto event = velmoran::desktop_bridge::CodexDesktopIPCProjector::normalizedEvent(request, now);
    // The ledger lists the newest session first.
    sessions.insert(sessions.begin(),
                    liveSession(request.conversationID, AgentSessionState::WaitingQuestion, now.plusSeconds(i)));
    auto copy = sessions;
    const auto start = Steady::now();
    store.live().restore(std::move(copy));
    store.live().observeEvent(event);
    store.interactions().receiveCodexDesktopQuestion(request);
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    longest = std::max(longest, ms);
    total += ms;
  }
  std::printf("1,000 Codex Desktop questions for unknown conversations at the store: longest %.2f ms, total %.0f ms, "
              "heap kept %.1f MiB, open questions %zu\n",
              longest, total, static_cast<double>(heapBytes() - heapBefore) / (1024.0 * 1024.0),
              store.interactions().codexQuestionRequests().get().size());
}

void stateHeld() {
  PumpScheduler main;
  velmoran::MemoryUserDefaults defaults;
  const velmoran::Instant now = velmoran::SystemClock::shared().now();
  const std::size_t before = heapBytes();  // the list the ledger hands over counts
  std::vector<velmoran::ledger::AgentSession> sessions;
  for (int i = 0; i < 2000; ++i) {
    const auto state =
        i % 3 == 0 ? velmoran::ledger::AgentSessionState::Completed : velmoran::ledger::AgentSessionState::Working;
    sessions.push_back(liveSession("held-" + std::to_string(i), state, now.plusSeconds(-i)));
  }
  velmoran::state::AppState store(main, defaults);
  store.live().restore(std::move(sessions));
  std::printf("state object with 2,000 sessions: heap %.1f MiB\n",
              static_cast<double>(heapBytes() - before) / (1024.0 * 1024.0));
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

pid_t launch(const char* path, const std::string& home) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::execl(path, path, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void applicationProcess() {
  long floorKiB = 0;
#ifdef MINIMAL_QT_PATH
  {
    const std::string home = makeHome("/tmp");
    const pid_t pid = launch(MINIMAL_QT_PATH, home);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    floorKiB = residentKiB(pid);
    stop(pid);
    std::filesystem::remove_all(home);
  }
#endif
  const std::string home = makeHome("/tmp");
  const pid_t pid = launch(VELMORAN_BINARY_PATH, home);
  const std::string socket = velmoran::AppPaths::forHome(home).socketPath();
  const auto lines = eventLines("app-", 2000);
  // Waits until the application listens, without sending it a session.
  while (!std::filesystem::exists(socket)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss0 = residentKiB(pid);
  sendAll(std::vector<std::string>(lines.begin(), lines.begin() + 50), socket, 4);
  std::this_thread::sleep_for(std::chrono::seconds(7));  // the snapshot's 5 s delay passes
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const long before = processTicks(pid);
  const auto start = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const double busy = static_cast<double>(processTicks(pid) - before) / static_cast<double>(ticksPerSecond);
  const double idleShare = busy / std::chrono::duration<double>(Steady::now() - start).count();
  sendAll(std::vector<std::string>(lines.begin() + 50, lines.begin() + 200), socket, 8);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const long rss200 = residentKiB(pid);
  sendAll(std::vector<std::string>(lines.begin() + 200, lines.end()), socket, 8);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const long rss2000 = residentKiB(pid);
  stop(pid);
  std::filesystem::remove_all(home);
  std::printf("application idle with 50 sessions: %.2f %% of one core\n", idleShare * 100);
  std::printf("application resident: %.1f MiB with 0 sessions, %.1f MiB with 200, %.1f MiB with 2,000 "
              "(minimal Qt Widgets program %.1f MiB)\n",
              rss0 / 1024.0, rss200 / 1024.0, rss2000 / 1024.0, floorKiB / 1024.0);
}


constexpr int kHistorySessions = 20'000;
constexpr int kHistoryIntervals = 200'000;
constexpr std::int64_t kYearMillis = 365LL * 86'400'000;

void execOrExit(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", message != nullptr ? message : "?");
    std::exit(1);
  }
}

// The ledger of a year's work before `now`: sessions of the four tools,
// their last activity spread over the year, and intervals of a few minutes
// each, spread evenly over it.
void fillHistory(const std::string& home, std::int64_t now) {
  const std::string path = velmoran::AppPaths::forHome(home).ledgerPath();
  {
    velmoran::ledger::SQLiteStoreOptions options;
    options.databasePath = path;
    if (!velmoran::ledger::SQLiteStore::open(options).ok()) std::exit(1);
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string yearStart = std::to_string(now - kYearMillis);
  execOrExit(db, "BEGIN;"
                 "INSERT OR IGNORE INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1),"
                 "('workbuddy','WorkBuddy',1,'connected','{}',NULL,1),"
                 "('antigravity','Antigravity',1,'connected','{}',NULL,1),"
                 "('deepseek','DeepSeek',1,'connected','{}',NULL,1);"
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                     std::to_string(kHistorySessions) +
                     ") INSERT INTO sessions (id, provider_id, project_name, title, state, source, first_seen_at, "
                     "last_seen_at, revision) SELECT 'history-' || i, "
                     "CASE i % 4 WHEN 0 THEN 'codex' WHEN 1 THEN 'workbuddy' WHEN 2 THEN 'antigravity' "
                     "ELSE 'deepseek' END, 'velmoran', '整理本地工作记录 ' || i, 'completed', 'hook', " +
                     yearStart + " + i * " + std::to_string(kYearMillis / kHistorySessions) + ", " + yearStart +
                     " + i * " + std::to_string(kYearMillis / kHistorySessions) +
                     " + 60000, 2 FROM n;"
                     "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                     std::to_string(kHistoryIntervals) +
                     ") INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) "
                     "SELECT CASE (i * 7919) % " + std::to_string(kHistorySessions) +
                     " % 4 WHEN 0 THEN 'codex' WHEN 1 THEN 'workbuddy' WHEN 2 THEN 'antigravity' "
                     "ELSE 'deepseek' END, 'history-' || ((i * 7919) % " + std::to_string(kHistorySessions) +
                     "), " + yearStart + " + i * " + std::to_string(kYearMillis / kHistoryIntervals) + ", " +
                     yearStart + " + i * " + std::to_string(kYearMillis / kHistoryIntervals) + " + " +
                     std::to_string(kYearMillis / kHistoryIntervals * 2 / 3) + ", 'working' FROM n;"
                     "COMMIT;");
  sqlite3_close(db);
}

// The timeline on the year, read again as soon as each read answers.
struct YearReads {
  YearReads(velmoran::state::AppState& store, std::int64_t now) : store_(store), now_(now) {}
  void start() {
    running = true;
    next();
  }
  void next() {
    if (!running) return;
    store_.live().workIntervals(
        velmoran::Instant::fromMillis(now_ - kYearMillis), velmoran::Instant::fromMillis(now_),
        [this](velmoran::Result<std::vector<velmoran::ledger::WorkIntervalRecord>, velmoran::ledger::StoreError> r) {
          if (r.ok()) rows = r->size();
          ++completed;
          next();
        });
  }
  void stop() {
    running = false;
    store_.live().cancelWorkIntervals();
  }
  velmoran::state::AppState& store_;
  std::int64_t now_;
  bool running = false;
  int completed = 0;
  std::size_t rows = 0;
};

void longHistory(const char* label, const char* parent) {
  using velmoran::ledger::AgentSession;
  const std::int64_t now = velmoran::SystemClock::shared().now().millis;
  const std::string home = makeHome(parent);
  fillHistory(home, now);
  {
    Running app(home);
    // Every hold has loaded the newest sessions the state keeps.
    while (app.store.live().sessions().get().size() < velmoran::state::LiveSessions::kMaxSessions) app.main.pump();

    // The ledger thread's list per burst: what the drain reads, beside the
    // whole list it read before.
    auto listMillis = [&](std::optional<std::size_t> limit) {
      std::vector<double> runs;
      for (int i = 0; i < 20; ++i) {
        runs.push_back(app.backend->ledger()
                           ->executor()
                           .submit([&] {
                             const auto start = Steady::now();
                             auto list = app.backend->ledger()->coordinator().sessionsOnLedger(limit);
                             if (!list.ok()) std::fprintf(stderr, "list failed\n");
                             return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
                           })
                           .get());
      }
      return runs;
    };
    const auto cut = listMillis(velmoran::state::LiveSessions::kMaxSessions + 1);
    const auto whole = listMillis(std::nullopt);
    std::printf("%-6s 20,000 sessions: the drain's list (10,001 newest) p50 %.1f ms, worst %.1f ms; "
                "the whole list p50 %.1f ms, worst %.1f ms\n",
                label, percentile(cut, 0.5), *std::max_element(cut.begin(), cut.end()), percentile(whole, 0.5),
                *std::max_element(whole.begin(), whole.end()));

    const std::string socket = velmoran::AppPaths::forHome(home).socketPath();
    YearReads reads(app.store, now);
    for (const bool reading : {false, true}) {
      const char* during = reading ? "with a year read running" : "without a year read     ";
      if (reading) reads.start();
      const int readsBefore = reads.completed;
      // Events reaching the state: new sessions from 16 senders.
      const std::string prefix = std::string(reading ? "r" : "q") + "tp-";
      const auto lines = eventLines(prefix, 2000);
      const long before = app.announced;
      const auto start = Steady::now();
      std::thread senders([&] { sendAll(lines, socket, 16); });
      while (app.announced < before + 2000) app.main.pump();
      const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
      senders.join();

      // Latency at 200 events/s, send to announcement on the main thread.
      constexpr int kEvents = 600;
      const std::string latPrefix = std::string(reading ? "r" : "q") + "hl-";
      const auto latLines = eventLines(latPrefix, kEvents);
      std::vector<Steady::time_point> sent(kEvents);
      std::vector<double> millis;
      std::mutex sentMu;  // guards sent
      app.onAnnounce = [&](const AgentSession& session) {
        if (session.sessionID.rfind(latPrefix, 0) != 0) return;
        const int i = std::atoi(session.sessionID.c_str() + latPrefix.size());
        const std::lock_guard lock(sentMu);
        millis.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent[static_cast<std::size_t>(i)])
                             .count());
      };
      std::thread sender([&] {
        const auto begin = Steady::now();
        for (int i = 0; i < kEvents; ++i) {
          std::this_thread::sleep_until(begin + std::chrono::microseconds(1'000'000LL * i / 200));
          {
            const std::lock_guard lock(sentMu);
            sent[static_cast<std::size_t>(i)] = Steady::now();
          }
          (void)UnixSocketClient::send(latLines[static_cast<std::size_t>(i)], socket);
        }
      });
      while (millis.size() < static_cast<std::size_t>(kEvents)) app.main.pump();
      sender.join();
      app.onAnnounce = nullptr;
      if (reading) reads.stop();
      std::printf("%-6s %s: %6.0f events/s to the state; latency at 200 events/s p50 %.2f ms, p99 %.2f ms"
                  " (%d year reads of %zu rows answered meanwhile)\n",
                  label, during, 2000 / seconds, percentile(millis, 0.5), percentile(millis, 0.99),
                  reads.completed - readsBefore, reads.rows);
    }
    // The last read stops; its answer is dropped.
    for (int i = 0; i < 20; ++i) app.main.pump();
  }
  std::filesystem::remove_all(home);
}
}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  const bool stateOnly = argc > 2 && std::string(argv[2]) == "state";
  const bool historyOnly = argc > 2 && std::string(argv[2]) == "history";
  if (historyOnly) {
    longHistory("tmpfs", "/dev/shm");
    longHistory("disk", "/tmp");
    return 0;
  }
  if (!stateOnly) {
    throughput("tmpfs", "/dev/shm", events);
    throughput("disk", "/tmp", events);
    latency("tmpfs", "/dev/shm", 200, 1000);
    latency("disk", "/tmp", 200, 1000);
  }
  heldThroughput("tmpfs", "/dev/shm", 10);
  arrivalStalls("tmpfs", "/dev/shm");
  desktopQuestions();
  stateHeld();
  if (!stateOnly) {
    longHistory("tmpfs", "/dev/shm");
    longHistory("disk", "/tmp");
    applicationProcess();
  }
  return 0;
}
