// Restoring the live session list, as after every applied hook event: a list
// of 2,000 sessions (300 roots, the rest sub-agents up to three levels deep,
// states mixed like a busy day) handed to LiveSessions::restore, followed by
// building the selected session's card. Each call changes one session, as a
// hook event does. Reports the time per call (median, p99, mean).
//
//   restore_live_sessions [calls, default 2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ledger/agent_session.h"
#include "parked_scheduler.h"
#include "platform/clock.h"
#include "platform/scheduler.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

namespace {

using velmoran::Instant;
using velmoran::ledger::AgentSession;
using velmoran::ledger::AgentSessionState;
using Steady = std::chrono::steady_clock;

using velmoran::parked_scheduler::ParkedScheduler;

constexpr int kRoots = 300;
constexpr int kSessions = 2000;

std::vector<AgentSession> makeSessions(Instant now) {
  static constexpr AgentSessionState kRootStates[] = {
      AgentSessionState::Working,   AgentSessionState::Completed, AgentSessionState::WaitingQuestion,
      AgentSessionState::Detected,  AgentSessionState::Failed,    AgentSessionState::Completed,
      AgentSessionState::Closed,    AgentSessionState::Working,   AgentSessionState::WaitingApproval,
      AgentSessionState::Cancelled,
  };
  static constexpr const char* kProviders[] = {"codex", "codex", "workbuddy", "antigravity", "deepseek"};
  std::vector<AgentSession> sessions;
  sessions.reserve(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    AgentSession s;
    const bool root = i < kRoots;
    const int rootIndex = root ? i : i % kRoots;
    s.provider = kProviders[rootIndex % 5];
    s.sessionID = "019a7c3e-5b2d-7f41-9c8e-" + std::to_string(100000000000 + i);
    if (!root) {
      // Sub-agents: most under a root, some under an earlier sub-agent.
      const int parent = i < 2 * kRoots + kRoots ? rootIndex : i - kRoots;
      s.parentSessionID = "019a7c3e-5b2d-7f41-9c8e-" + std::to_string(100000000000 + parent);
      s.agentType = "explorer";
      s.lastToolName = "shell";
    }
    s.projectName = "velmoran";
    s.title = "整理本地工作记录 " + std::to_string(i);
    s.state = kRootStates[(i * 7) % 10];
    s.modelName = "gpt-5";
    s.firstSeenAt = now.plusSeconds(-7200);
    s.lastActivityAt = now.plusSeconds(-(i % 3600));
    s.revision = 3;
    s.isPinned = i % 97 == 0;
    s.isHidden = i % 53 == 0;
    sessions.push_back(std::move(s));
  }
  return sessions;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  ParkedScheduler scheduler;
  velmoran::MemoryUserDefaults defaults;
  velmoran::state::AppState store(scheduler, defaults);

  auto sessions = makeSessions(velmoran::SystemClock::shared().now());
  store.live().restore(sessions);  // warm-up: the first restore fills every map

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(calls));
  std::size_t cardRows = 0;
  for (int call = 0; call < calls; ++call) {
    // One hook event: a session changes state and revision.
    AgentSession& changed = sessions[static_cast<std::size_t>((call * 131) % kSessions)];
    changed.state = changed.state == AgentSessionState::Working ? AgentSessionState::Completed
                                                                : AgentSessionState::Working;
    changed.revision += 1;
    changed.lastActivityAt = velmoran::SystemClock::shared().now();
    auto copy = sessions;  // the coordinator hands over a fresh list each time

    const auto start = Steady::now();
    store.live().restore(std::move(copy));
    if (const auto selected = store.live().selectedSession()) cardRows += store.live().card(*selected).agents.size();
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }

  double sum = 0;
  for (double m : micros) sum += m;
  std::printf("LiveSessions::restore + selected card, %d sessions (%d roots), %d calls\n", kSessions, kRoots, calls);
  std::printf("  median %.1f us   p99 %.1f us   mean %.1f us   (goal < 5000 us)\n", percentile(micros, 0.5),
              percentile(micros, 0.99), sum / static_cast<double>(calls));
  std::printf("  shown roots %zu, card rows seen %zu\n", store.live().rootSessions().size(), cardRows);
  return 0;
}
