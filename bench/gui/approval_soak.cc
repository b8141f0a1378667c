// One shortcut press while agents work: the application on a private Xvfb
// display (the xcb platform, no window manager, the pointer away from the
// island), six Codex sessions at a time sending hook events through the real
// `velmoran --codex-hook` at 2 events a second (each session a prompt, tool
// pairs, a sub-agent and its end, then a new session in its place), and at
// even intervals one of them asking a one-time approval. Each request is
// answered by one Ctrl+Alt+Y 1 to 4 s after the island next draws once it
// is stored; it counts as answered when its helper prints the allow
// decision within 5 s. One request more, a third of the way in, is left to
// its helper's own time-out (110 s), the path of a given-up approval.
// The application's share of a core is read from /proc every 5 s, and the
// largest share over any 60 s window is reported.
//
//   approval_soak [minutes, default 30] [requests, default 20] [sessions held before, default 0]
//
// The application run is $VELMORAN_BINARY when set, else the one built here.
//
// The goal: at least 19 of 20 answered, no 60 s window above 10 % of a core.
// With SOAK_SHOTS=<folder>, the top of the screen before and after each
// press that missed is saved there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/app/x_fake_input.h"
#include "../../tests/app/x_window_stack.h"
#include "desktop_bench.h"
#include "intake/codex_permission_response.h"
#include "ledger/sqlite_store.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/companion_preferences.h"
#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/manual_scheduler.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using velmoran::desktop_bench::statOf;
using velmoran::desktop_bench::ticksIn;
using velmoran::desktop_bench::waitFor;
using velmoran::desktop_session::Child;
using velmoran::desktop_session::PrivateDesktop;

long countIn(const std::string& ledger, const char* query) {
  sqlite3* db = nullptr;
  long count = -1;
  if (::sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    ::sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (::sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK && ::sqlite3_step(statement) == SQLITE_ROW) {
      count = ::sqlite3_column_int64(statement, 0);
    }
    ::sqlite3_finalize(statement);
  }
  ::sqlite3_close(db);
  return count;
}

// The global shortcuts on in the ledger, as a user leaves them, before the
// application starts.
bool allowShortcuts(const std::string& ledgerPath) {
  velmoran::testing::ManualScheduler main;
  velmoran::MemoryUserDefaults defaults;
  velmoran::state::AppState store(main, defaults);
  auto preferences = velmoran::state::CompanionPreferences::capture(store);
  preferences.globalApprovalShortcuts = true;
  velmoran::ledger::SQLiteStoreOptions options;
  options.databasePath = ledgerPath;
  auto opened = velmoran::ledger::SQLiteStore::open(std::move(options));
  return opened.ok() &&
         (*opened)->setSettingData(*preferences.encode(), velmoran::state::CompanionPreferences::kSettingsKey).ok();
}

// The helper run to its own end, however long it waits for a decision;
// what it printed.
std::string runHelper(const std::string& home, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string binary = velmoran::child_process::helperBinary();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), "--codex-hook", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return printed;
}

// The six busy sessions: each event of the next session in turn.
class Agents {
 public:
  explicit Agents(std::string home) : home_(std::move(home)) {
    for (int slot = 0; slot < kSlots; ++slot) slots_[slot].id = next_++;
  }
  static constexpr int kSlots = 6;
  // Sends one event of the next slot that is not asking.
  void step() {
    int slot = -1;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < kSlots; ++i) {
        const int candidate = (turn_ + i) % kSlots;
        if (!slots_[candidate].asking) {
          slot = candidate;
          break;
        }
      }
      turn_ = (turn_ + 1) % kSlots;
      if (slot < 0) return;
    }
    Slot& s = slots_[slot];
    const std::string session = "soak-" + std::to_string(s.id);
    json event{{"session_id", session}, {"turn_id", "t1"}, {"cwd", "/home/me/soak-" + std::to_string(s.id % 40)}};
    const int step = s.step++;
    if (step == 0) {
      event["hook_event_name"] = "UserPromptSubmit";
    } else if (step == 5) {
      event["hook_event_name"] = "SubagentStart";
      event["agent_id"] = session + "-agent";
      event["agent_type"] = "worker";
    } else if (step == 15) {
      event["hook_event_name"] = "SubagentStop";
      event["agent_id"] = session + "-agent";
      event["agent_type"] = "worker";
    } else if (step >= 20) {
      event["hook_event_name"] = "Stop";
      std::lock_guard lock(mutex_);
      s = Slot{next_++};
      ++sessionsStarted_;
    } else {
      event["hook_event_name"] = step % 2 == 1 ? "PreToolUse" : "PostToolUse";
      event["tool_name"] = "Bash";
      event["tool_use_id"] = "u" + std::to_string((step + 1) / 2);
      event["tool_input"] = {{"command", "make step" + std::to_string(step)}};
    }
    send(event);
  }
  // A slot's session asks to run a command; its helper's future output.
  std::pair<std::string, std::future<std::string>> ask(int slot, int number) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      slots_[slot].asking = true;
      session = "soak-" + std::to_string(slots_[slot].id);
    }
    const json event{{"session_id", session},
                     {"turn_id", "t1"},
                     {"cwd", "/home/me/soak"},
                     {"hook_event_name", "PermissionRequest"},
                     {"tool_name", "Bash"},
                     {"tool_input", {{"command", "make request" + std::to_string(number)}}}};
    return {session, std::async(std::launch::async, [home = home_, input = event.dump()] { return runHelper(home, input); })};
  }
  // The slot's agent goes on: the tool it asked for runs.
  void goOn(int slot, bool ran) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      slots_[slot].asking = false;
      session = "soak-" + std::to_string(slots_[slot].id);
    }
    if (!ran) return;
    send({{"session_id", session}, {"turn_id", "t1"}, {"cwd", "/home/me/soak"}, {"hook_event_name", "PostToolUse"},
          {"tool_name", "Bash"}, {"tool_use_id", "asked"}, {"tool_input", {{"command", "make"}}}});
  }
  int sessionsStarted() const { return sessionsStarted_ + kSlots; }

 private:
  struct Slot {
    int id = 0;
    int step = 0;
    bool asking = false;
  };
  void send(const json& event) const {
    velmoran::child_process::run(home_, {{"--codex-hook"}, event.dump(), velmoran::child_process::StdoutMode::pipe, {}});
  }
  std::string home_;
  std::mutex mutex_;
  Slot slots_[kSlots];
  int next_ = 0;
  int turn_ = 0;
  std::atomic<int> sessionsStarted_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20;
  const int preloaded = argc > 3 ? std::atoi(argv[3]) : 0;
  // The application and helper built beside this program, unless
  // VELMORAN_BINARY names a copy (a soak outlives rebuilds).
  ::setenv("VELMORAN_BINARY", VELMORAN_BINARY_PATH, 0);
  const std::string binary = velmoran::child_process::helperBinary();
  ::signal(SIGPIPE, SIG_IGN);

  PrivateDesktop desktop({.bus = true, .display = true, .notificationDaemon = false, .screen = "1920x1080x24"});
  if (!desktop.ok()) {
    std::fprintf(stderr, "desktop: %s\n", desktop.error.c_str());
    return 1;
  }
  velmoran::testing::TempHome home;
  const auto environment = velmoran::desktop_bench::pastTheGuide(desktop, home);
  const std::string ledger = home.paths().ledgerPath();
  if (!allowShortcuts(ledger)) {
    std::fprintf(stderr, "the shortcut setting was not saved\n");
    return 1;
  }
  Child app({binary}, environment);
  if (!waitFor([&] { return velmoran::desktop_bench::windowShows(desktop, "Velmoran-island-compact"); })) {
    std::fprintf(stderr, "the pill never showed\n");
    return 1;
  }
  velmoran::desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, desktop.environment());

  for (int i = 0; i < preloaded; ++i) {
    const std::string session = "held-" + std::to_string(i);
    for (const char* hook : {"UserPromptSubmit", "Stop"}) {
      velmoran::child_process::run(
          home.path(), {{"--codex-hook"},
                        json{{"session_id", session}, {"turn_id", "t1"}, {"cwd", "/home/me/held"}, {"hook_event_name", hook}}
                            .dump(),
                        velmoran::child_process::StdoutMode::pipe,
                        {}});
    }
  }

  const auto panel = [&](const char* title) -> std::optional<std::uint32_t> {
    std::optional<velmoran::x_window_stack::Client> found;
    waitFor([&] { return (found = velmoran::x_window_stack::clientTitled(desktop.display, QString::fromLatin1(title))).has_value(); },
            10s);
    if (!found) return std::nullopt;
    return found->id;
  };
  const auto expandedPanel = panel("Velmoran-island-expanded");
  const auto compactPanel = panel("Velmoran-island-compact");
  if (!expandedPanel || !compactPanel) {
    std::fprintf(stderr, "the panels were not found\n");
    return 1;
  }
  velmoran::x_window_stack::DrawnFrames expandedFrames(desktop.display, *expandedPanel);
  velmoran::x_window_stack::DrawnFrames compactFrames(desktop.display, *compactPanel);
  velmoran::x_fake_input::FakeInput input(desktop.display);
  if (!expandedFrames.ok() || !compactFrames.ok() || !input.ok()) {
    std::fprintf(stderr, "no DAMAGE or XTEST on the display\n");
    return 1;
  }

  Agents agents(home.path());
  std::atomic<bool> running = true;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  std::thread events([&] {
    auto due = Clock::now();
    while (running && Clock::now() < end) {
      agents.step();
      due += 500ms;
      std::this_thread::sleep_until(due);
    }
  });
  // The application's CPU ticks every 5 s; the share of a core over each
  // 60 s window ending at a sample, the largest kept and each minute's shown.
  double worstMinute = 0;
  double worstAt = 0;
  std::thread sampler([&] {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::deque<std::pair<Clock::time_point, long>> samples;
    int count = 0;
    while (running && Clock::now() < end) {
      samples.emplace_back(Clock::now(), ticksIn(statOf(app.pid())));
      while (samples.size() > 2 && samples.back().first - samples[1].first >= 60s) samples.pop_front();
      const double span = std::chrono::duration<double>(samples.back().first - samples.front().first).count();
      if (span >= 59) {
        const double share = static_cast<double>(samples.back().second - samples.front().second) / tick / span;
        const double at = std::chrono::duration<double>(samples.back().first - start).count() / 60;
        if (share > worstMinute) {
          worstMinute = share;
          worstAt = at;
        }
        if (++count % 12 == 0) {
          std::printf("%6.2f min  the last 60 s: %.1f %% of a core\n", at, share * 100);
          std::fflush(stdout);
        }
      }
      std::this_thread::sleep_for(5s);
    }
  });

  // With SOAK_SHOTS naming a folder, the top of the screen just before and
  // 0.4 s after each press that missed.
  const char* shots = std::getenv("SOAK_SHOTS");
  std::mt19937 random(82);
  std::uniform_real_distribution<double> delay(1.0, 4.0);
  std::uniform_int_distribution<int> slotOf(0, Agents::kSlots - 1);
  const auto interval = std::chrono::duration<double>(minutes * 60 / (requests + 1));
  int answered = 0;
  int asked = 0;
  const int giveUpAt = requests / 3;
  for (int number = 0; number <= requests && Clock::now() < end; ++number) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(interval * (number + 0.5)));
    if (Clock::now() >= end) break;
    const int slot = slotOf(random);
    const long before = countIn(ledger, "SELECT count(*) FROM interaction_requests");
    expandedFrames.drain();
    compactFrames.drain();
    auto [session, held] = agents.ask(slot, number);
    const double at = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    if (!waitFor([&] { return countIn(ledger, "SELECT count(*) FROM interaction_requests") > before; }, 10s)) {
      std::printf("%6.2f min  request %2d (%s): never stored\n", at, number, session.c_str());
      agents.goOn(slot, false);
      continue;
    }
    const long sessionsHeld = countIn(ledger, "SELECT count(*) FROM sessions");
    if (number == giveUpAt) {
      // Left to its helper's time-out.
      const auto waited = Clock::now();
      const std::string printed = held.get();
      std::printf("%6.2f min  request %2d (%s): left unanswered, the helper gave up after %.0f s (%s), %ld sessions held\n",
                  at, number, session.c_str(), std::chrono::duration<double>(Clock::now() - waited).count(),
                  printed.empty() ? "no decision" : "a decision", sessionsHeld);
      agents.goOn(slot, false);
      std::fflush(stdout);
      continue;
    }
    ++asked;
    // The next frame either form of the island draws.
    const auto drawnBy = Clock::now() + 5s;
    bool drawn = false;
    while (!drawn && Clock::now() < drawnBy) drawn = expandedFrames.next(20ms) || compactFrames.next(20ms);
    const double wait = delay(random);
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    const QImage shownBefore = shots ? velmoran::x_window_stack::captureWindow(desktop.display, "", QRect(0, 0, 1920, 600))
                                : QImage();
    input.chord({0xFFE3, 0xFFE9, 'y'}).send();
    const QImage shownAfter = shots ? (std::this_thread::sleep_for(400ms),
                                  velmoran::x_window_stack::captureWindow(desktop.display, "", QRect(0, 0, 1920, 600)))
                               : QImage();
    const bool allowed =
        held.wait_for(5s) == std::future_status::ready &&
        held.get() == velmoran::intake::CodexPermissionResponse::encoded(velmoran::intake::CodexApprovalDecision::Allow) +
                          "\n";
    if (allowed) ++answered;
    std::printf("%6.2f min  request %2d (%s): pressed %.1f s after a frame%s: %s, %ld sessions held\n", at, number,
                session.c_str(), wait, drawn ? "" : " (none drawn)", allowed ? "allowed" : "MISSED", sessionsHeld);
    std::fflush(stdout);
    if (!allowed && shots) {
      shownBefore.save(QString::fromStdString(std::string(shots) + "/miss-" + std::to_string(number) + "-before.png"));
      shownAfter.save(QString::fromStdString(std::string(shots) + "/miss-" + std::to_string(number) + "-after.png"));
    }
    if (!allowed) {
      // Its helper gives up by itself; the agent moves on meanwhile.
      std::thread([held = std::move(held)]() mutable { held.wait(); }).detach();
    }
    agents.goOn(slot, allowed);
  }
  std::this_thread::sleep_until(end);
  running = false;
  events.join();
  sampler.join();
  const double ran = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  std::printf("ran %.1f min: %d of %d requests answered by one press; %d sessions started (each with a sub-agent), "
              "%ld in the ledger\n",
              ran, answered, asked, agents.sessionsStarted(), countIn(ledger, "SELECT count(*) FROM sessions"));
  std::printf("largest share of a core over 60 s: %.1f %% (minute %.1f); goal: 19 of 20 answered, under 10 %%\n",
              worstMinute * 100, worstAt);
  return 0;
}
