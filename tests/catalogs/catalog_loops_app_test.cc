// The catalog loops as the application runs them: a temporary HOME holding
// a WorkBuddy database, an Antigravity database and Codex's files, a real
// ledger, the state object behind the island, and the scripted `codex`.
#include <gtest/gtest.h>

#include "catalog_loop_fixture.h"
#include "catalogs/codex_monitor.h"
#include "catalogs/codex_peer_fixture.h"
#include "catalogs/codex_retry_monitor.h"
#include "catalogs/local_catalog_monitor.h"
#include "codex_home_fixture.h"
#include "platform/iso8601.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "tool_database_fixture.h"

namespace velmoran::catalogs {
namespace {

using catalog_loop_fixture::LoopRig;
using codex_peer_fixture::FakeCodexHome;
using State = ledger::AgentSessionState;
using tool_database_fixture::ToolDatabase;

// The host the application provides, over the state object; what the state
// object does not hold (health texts, reminders, sounds) is recorded.
class StateHost final : public CatalogLoopHost {
 public:
  // Keeps a reference and a plain pointer, so the state object and the ledger must both outlive
  // the host. The test declares them before it.
  StateHost(state::AppState& store, ledger::SQLiteStore* ledger) : store_(store), ledger_(ledger) {}
  ledger::SQLiteStore* backendStore() override { return ledger_; }
  // Returns a copy of the list, so a loop can work on it while the state object changes.
  std::vector<ledger::AgentSession> liveSessions() const override { return store_.live().sessions().get(); }
  void restoreLiveSessions(std::vector<ledger::AgentSession> sessions) override {
    store_.live().restore(std::move(sessions));
  }
  void setProviderHealth(const std::string& provider, std::string text) override { health[provider] = std::move(text); }
  void setBackendNotice(std::string text) override { store_.setBackendNotice(std::move(text)); }
  bool isHookInstalled(std::string_view provider) const override {
    return store_.connections().installed(provider).get();
  }
  std::map<std::string, std::string> liveRecentChatPreviews() const override {
    return store_.live().recentChatPreviews().get();
  }
  void setLiveRecentChatPreviews(std::map<std::string, std::string> previews) override {
    store_.live().setRecentChatPreviews(std::move(previews));
  }
  void setHelperFailureSummary(intake::HelperFailureSummary summary) override {
    store_.setHelperFailureSummary(std::move(summary));
  }
  std::vector<std::string> codexRetryInspectionSessionIDs() const override {
    return store_.live().codexRetryInspectionSessionIDs();
  }
  void observeCodexTurnSnapshots(const std::vector<CodexTurnSnapshot>& snapshots) override {
    store_.retryQueue().observeTurnSnapshots(snapshots);
  }
  std::vector<std::string> queuedCodexRetrySessionIDs() const override { return store_.retryQueue().queuedSessionIDs(); }
  bool isCodexRetryQueued(const std::string& sessionID) const override {
    const auto& records = store_.retryQueue().records().get();
    // Having a record is not enough: one that has moved on from Queued still sits in the map, and
    // it must not be taken for a retry that waits to be sent.
    const auto it = records.find(sessionID);
    return it != records.end() && it->second.state == state::CodexRetryQueueState::Queued;
  }
  void markCodexRetrySubmitted(const std::string& id, const std::string& turnID) override {
    store_.retryQueue().markSubmitted(id, turnID);
  }
  void finishCodexRetry(const std::string& id, const CodexEmptyRetryResult& result) override {
    store_.retryQueue().finish(id, result);
  }
  void markCodexRetryUnavailable(const std::string& id, const std::string& message) override {
    store_.retryQueue().markUnavailable(id, message);
  }
  void updateDesktopFollowTargets() override {}
  void announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent&) override {
    // Records id(), which joins provider and session as in "workbuddy:wb1", so the test can tell
    // the tools apart in one list.
    reminders.push_back(session.id());
  }

  std::map<std::string, std::string> health;
  std::vector<std::string> reminders;

 private:
  state::AppState& store_;
  ledger::SQLiteStore* ledger_;
};

TEST(CatalogLoopsAppTest, SessionsOfAllThreeToolsReachTheIslandAndEndWithTheirEvidence) {
  FakeCodexHome home;
  LoopRig rig(home.path());
  const Instant now = rig.scheduler.clock().now();
  // Gives an epoch time as text, cut to whole seconds, for pasting into SQL. The argument counts
  // backwards from `now`: seconds(20) lies 20 seconds in the past and seconds(-5) lies 5 seconds
  // ahead.
  const auto seconds = [&](double ago) { return std::to_string(static_cast<std::int64_t>(now.seconds() - ago)); };

  ToolDatabase workBuddy(home.path() + "/.workbuddy/workbuddy.db", tool_database_fixture::kWorkBuddySchema);
  // The session is 600 seconds old but was touched 20 seconds ago. This table takes its times as
  // epoch numbers, while the Antigravity one below takes ISO 8601 text.
  workBuddy.exec("INSERT INTO sessions (id, cwd, title, status, created_at, updated_at) VALUES ('wb1', '/home/u/app',"
                 " '修复登录', 'working', " + seconds(600) + ", " + seconds(20) + ")");
  ToolDatabase antigravity(home.path() + "/.gemini/antigravity/conversation_summaries.db",
                           tool_database_fixture::kAntigravitySchema);
  antigravity.exec("INSERT INTO conversation_summaries (conversation_id, title, last_modified_time, status) VALUES"
                   " ('ag1', '重构', '" + Iso8601::format(now.plusSeconds(-20)) + "', 'CASCADE_RUN_STATUS_RUNNING')");
  // The same identifier goes into the rollout's file name, its meta line and the session index,
  // which ties the three together as one session.
  const std::string codexID = "019b2000-0000-7000-8000-00000000000c";
  const std::string rollout = ".codex/sessions/2025/03/01/rollout-2025-03-01T08-00-00-" + codexID + ".jsonl";
  // Holds a turn that started 60 seconds ago and has no end, which is what makes the session count
  // as working. It is kept in a variable because the file is later written again with the end of
  // the turn added.
  const std::string rolloutStart = codex_home_fixture::metaLine(codexID) + "\n" +
                                   codex_home_fixture::eventLine("task_started", now.plusSeconds(-60)) + "\n";
  home.home().writeFile(rollout, rolloutStart);
  // The index supplies the title that the test expects on the island; the rollout lines written
  // here are not given it.
  home.home().writeFile(".codex/session_index.jsonl", R"({"id":")" + codexID + R"(","thread_name":"写测试"})" "\n");
  home.script({"exit 3"});  // the app-server fails: the session index serves the catalog

  MemoryUserDefaults defaults;
  state::AppState store(rig.scheduler, defaults);
  StateHost host(store, rig.store.get());
  // Built by hand and not with rig.context(), because that would put the RecordingHost in place of
  // the state object.
  CatalogLoopContext context{rig.scheduler, rig.workers, rig.ledgerQueue, host, home.path()};
  // A pool apart from rig.workers. settle() has no barrier for it, so a test that queues a retry
  // would have to wait for this pool itself.
  WorkerPool retries("app-test-retries", 1);
  CodexMonitor codex(context, home.options());
  // The heartbeat uses `codex`, the context and the retry pool, so it is declared after them and
  // destroyed before them. The test starts and stops the heartbeat and makes no such call on
  // `codex` itself.
  CodexRetryMonitor heartbeat(context, codex, retries, AppPaths::forHome(home.path()).helperFailureLogPath());
  LocalCatalogMonitor workBuddyMonitor(LocalCatalogMonitor::Tool::WorkBuddy, context);
  LocalCatalogMonitor antigravityMonitor(LocalCatalogMonitor::Tool::Antigravity, context);

  // The backend start: the heartbeat (with the first Codex cycle), then the two monitors.
  heartbeat.start();
  workBuddyMonitor.start();
  antigravityMonitor.start();
  // The first results arrive without moving the clock, so the expectations below describe the
  // state right after the start.
  rig.settle();

  // Returns a copy and not a pointer, since the live list may be replaced between two calls. An
  // empty result must be ruled out before it is dereferenced, hence the ASSERT_TRUE ahead of each
  // first use.
  const auto live = [&](const std::string& provider, const std::string& id) -> std::optional<ledger::AgentSession> {
    for (const auto& s : store.live().sessions().get()) {
      if (s.provider == provider && s.sessionID == id) return s;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(live("workbuddy", "wb1"));
  EXPECT_EQ(live("workbuddy", "wb1")->state, State::Working);
  EXPECT_EQ(live("workbuddy", "wb1")->title, "修复登录");
  ASSERT_TRUE(live("antigravity", "ag1"));
  EXPECT_EQ(live("antigravity", "ag1")->state, State::Working);
  ASSERT_TRUE(live("codex", codexID));
  EXPECT_EQ(live("codex", codexID)->state, State::Working);
  EXPECT_EQ(live("codex", codexID)->title, "写测试");
  EXPECT_EQ(host.health["workbuddy"], "本机会话目录实时同步正常");
  // rfind with position 0 tests for a prefix. What follows the colon is the cause of the failure,
  // which the test leaves open and prints if the prefix differs.
  EXPECT_EQ(host.health["codex"].rfind("会话目录回退；app-server 失败：", 0), 0u) << host.health["codex"];
  // Sessions that are found already working on the first pass must not raise a reminder.
  EXPECT_TRUE(host.reminders.empty());

  // The evidence arrives: each tool records the end of its turn.
  workBuddy.exec("UPDATE sessions SET status = 'completed', updated_at = " + seconds(-5));
  antigravity.exec("UPDATE conversation_summaries SET status = 'CASCADE_RUN_STATUS_IDLE', last_modified_time = '" +
                   Iso8601::format(now.plusSeconds(5)) + "'");
  home.home().writeFile(rollout, rolloutStart + codex_home_fixture::eventLine("task_complete", now.plusSeconds(5)) + "\n");
  // Moves 30 seconds in steps of 3, so the monitors get several passes with a settle after each.
  // The second step, at 6 seconds, passes the end times written above.
  for (int i = 0; i < 10; ++i) rig.advance(3);

  EXPECT_EQ(live("workbuddy", "wb1")->state, State::Completed);
  EXPECT_EQ(live("antigravity", "ag1")->state, State::Completed);
  EXPECT_EQ(live("codex", codexID)->state, State::Completed);
  // Compares the whole list, so a repeated reminder, another order or one for the Codex session
  // would fail, although that session has completed too.
  EXPECT_EQ(host.reminders, (std::vector<std::string>{"workbuddy:wb1", "antigravity:ag1"}));
  // The ledger rows behind the island.
  const auto stored = rig.onLedger([](ledger::SQLiteStore& ledger) { return ledger.sessions(); });
  ASSERT_TRUE(stored.ok());
  // One row for each tool: the end of a turn updates the stored session and does not add a second
  // one.
  EXPECT_EQ(stored->size(), 3u);
  for (const auto& s : *stored) EXPECT_EQ(s.state, State::Completed) << s.id();

  // The monitors are stopped while the context, the host and the rig they work with are still
  // alive.
  heartbeat.stop();
  workBuddyMonitor.stop();
  antigravityMonitor.stop();
}

}  // namespace
}  // namespace velmoran::catalogs
