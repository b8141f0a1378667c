/*
 * Drives CodexMonitor cycles against a SQLite ledger and a scripted fake Codex command, and checks
 * what reaches the ledger and the host. runCycle starts the work that is due and returns while it
 * is still running; rig_.settle() lets it finish, so results are read after that. The clock is a
 * fake that tests advance by hand, which makes the spacing between jobs exact.
 */
#include "catalogs/codex_monitor.h"

#include <gtest/gtest.h>

#include "catalog_loop_fixture.h"
#include "catalogs/codex_peer_fixture.h"
#include "catalogs/codex_rollout_path_cache.h"
#include "codex_home_fixture.h"
#include "tool_database_fixture.h"

namespace velmoran::catalogs {
namespace {

using catalog_loop_fixture::LoopRig;
using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::handshake;
using ledger::AgentEventType;
using State = ledger::AgentSessionState;

// The time is cut to whole seconds, and extra is pasted in as it stands, so it must begin with a
// comma.
std::string thread(const std::string& id, Instant updatedAt, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","updatedAt":)" + std::to_string(updatedAt.millis / 1000) + extra + "}";
}

// Makes one exchange: wait for a request, then answer with the given id. The null nextCursor says
// that no further page follows.
std::vector<std::string> page(int id, const std::vector<std::string>& threads) {
  std::string data;
  for (const auto& t : threads) data += (data.empty() ? "" : ",") + t;
  return {"expect", "send " + std::string(R"({"id":)") + std::to_string(id) + R"(,"result":{"data":[)" + data +
                        R"(],"nextCursor":null}})"};
}

// The event id is built from the session and the millisecond, so two events for one session need
// different times to get different ids.
ledger::NormalizedEvent hookEvent(const std::string& sessionID, AgentEventType type, Instant at) {
  ledger::NormalizedEvent event;
  event.provider = "codex";
  event.source = "hook";
  event.sessionID = sessionID;
  event.type = type;
  event.occurredAt = at;
  event.payloadDigest = ledger::NormalizedEvent::digest(event.payload);
  event.eventID = "ev-" + sessionID + "-" + std::to_string(at.millis);
  return event;
}

class CodexMonitorTest : public ::testing::Test {
 protected:
  Instant now() const { return rig_.scheduler.clock().now(); }
  // A hook-started Codex session, working since `secondsAgo`, and the
  // island's copy of the ledger.
  void working(const std::string& id, double secondsAgo) {
    auto applied = rig_.onLedger([&](ledger::SQLiteStore& store) {
      return store.apply(hookEvent(id, AgentEventType::UserPrompt, now().plusSeconds(-secondsAgo)));
    });
    ASSERT_TRUE(applied.ok()) << applied.error().description();
    rig_.host.sessions = rig_.onLedger([](ledger::SQLiteStore& store) { return store.sessions(); }).value();
  }
  std::unique_ptr<CodexMonitor> monitor() { return std::make_unique<CodexMonitor>(rig_.context(), codex_.options()); }
  // Reads the ledger afresh, so it sees what a cycle wrote. Each call replaces the host's list, so
  // use the pointer before calling again.
  const ledger::AgentSession* stored(const std::string& id) {
    rig_.host.sessions = rig_.onLedger([](ledger::SQLiteStore& store) { return store.sessions(); }).value();
    return rig_.host.session("codex", id);
  }
  int childrenStarted() const { return static_cast<int>(codex_.logged("pid").size()); }

  // Must stay declared before rig_, whose initializer uses codex_.path(); members are built in
  // declaration order.
  FakeCodexHome codex_;
  LoopRig rig_{codex_.path()};
};

TEST_F(CodexMonitorTest, AnAppServerReadMergesEndsActiveTurnsAndInspectsOnOneChild) {
  working("s-active", 60);
  working("s-question", 60);
  rig_.host.inspectionCandidates = {"s-active"};
  auto script = handshake();
  for (auto& line : page(1, {thread("s-active", now().plusSeconds(-5), R"(,"status":{"type":"idle"})"),
                             thread("s-new", now().plusSeconds(-5), R"(,"preview":"最近的回复")")})) {
    script.push_back(line);
  }
  // The inspection's exchange follows in the same script, so it is answered only if the child that
  // listed the threads is kept for it.
  script.push_back("expect");
  script.push_back(R"(send {"id":1,"result":{"data":[{"id":"t1","status":"completed"}]}})");
  codex_.script(script);
  rig_.host.previews = {{"codex:old", "kept"}};

  auto m = monitor();
  m->runCycle();
  EXPECT_TRUE(m->isCycleRunning());
  m->runCycle();  // a second call while the task runs changes nothing
  rig_.settle();
  EXPECT_FALSE(m->isCycleRunning());

  EXPECT_EQ(childrenStarted(), 1);
  EXPECT_EQ(rig_.host.health["codex"], "会话目录读取正常");
  ASSERT_NE(stored("s-active"), nullptr);
  EXPECT_EQ(stored("s-active")->state, State::Completed);  // the catalog says idle
  // The page doesn't list s-question, and absence is no proof that a turn ended, so it stays
  // Working.
  EXPECT_EQ(stored("s-question")->state, State::Working);
  ASSERT_NE(stored("s-new"), nullptr);
  EXPECT_EQ(rig_.host.previews, (std::map<std::string, std::string>{{"codex:old", "kept"}, {"codex:s-new", "最近的回复"}}));
  ASSERT_EQ(rig_.host.snapshots.size(), 1u);
  EXPECT_EQ(rig_.host.snapshots[0], (std::vector<CodexTurnSnapshot>{{"s-active", "t1", "completed", std::nullopt}}));
  // A fresh schedule asks for a full sync, so both stamps get the cycle's time; the clock has not
  // moved since.
  EXPECT_EQ(m->schedule().lastFullDirectorySyncAt, now());
  EXPECT_EQ(m->schedule().lastSuccessfulDirectorySyncAt, now());
  EXPECT_GE(rig_.host.followUpdates, 1);
  EXPECT_TRUE(rig_.host.notices.empty());
}

TEST_F(CodexMonitorTest, AFallbackMergesTitlesOnlyAndRecordsNoSync) {
  working("s1", 60);
  codex_.home().writeFile(".codex/session_index.jsonl", R"({"id":"s1","thread_name":"索引标题"})" "\n");
  // The child exits without answering, so the title has to come from the index file written above.
  codex_.script({"exit 3"});
  auto m = monitor();
  m->runCycle();
  rig_.settle();
  EXPECT_EQ(rig_.host.health["codex"].rfind("会话目录回退；app-server 失败：", 0), 0u) << rig_.host.health["codex"];
  EXPECT_EQ(stored("s1")->title, "索引标题");
  // With no sync recorded the next refresh is a full one again, so a fallback does not stand in
  // for a real read.
  EXPECT_EQ(m->schedule().lastSuccessfulDirectorySyncAt, std::nullopt);
  EXPECT_TRUE(rig_.host.notices.empty());
}

TEST_F(CodexMonitorTest, AFailedReadSetsBothTextsAndStillInspects) {
  rig_.host.inspectionCandidates = {"s1"};
  // Unlike the fallback test, this one writes no index file, so nothing can replace the failed
  // read.
  codex_.script({"exit 3"});
  auto m = monitor();
  m->runCycle();
  rig_.settle();
  EXPECT_EQ(rig_.host.health["codex"].rfind("会话目录失败：", 0), 0u) << rig_.host.health["codex"];
  ASSERT_EQ(rig_.host.notices.size(), 1u);
  EXPECT_EQ(rig_.host.notices[0].rfind("无法刷新 Codex 本机会话列表：", 0), 0u);
  EXPECT_EQ(childrenStarted(), 2);  // the shared child, then the inspection's own
  EXPECT_TRUE(rig_.host.snapshots.empty());
}

TEST_F(CodexMonitorTest, WithoutALedgerTheJobsAreStampedAndNothingRuns) {
  rig_.host.store = nullptr;
  auto m = monitor();
  m->runCycle();
  rig_.settle();
  EXPECT_FALSE(m->isCycleRunning());
  // Both jobs are stamped although neither ran, so they wait out their usual spacing and are not
  // due again on the next call.
  EXPECT_EQ(m->schedule().lastLocalFileCheckAt, now());
  EXPECT_EQ(m->schedule().lastDirectoryRefreshAt, now());
  EXPECT_EQ(childrenStarted(), 0);
}

TEST_F(CodexMonitorTest, AnImmediateRequestDuringACycleRunsAnotherOne) {
  // No session is up for inspection here, so each directory read costs one child and the child
  // count is the number of reads.
  codex_.script({"exit 3"});
  auto m = monitor();
  m->runCycle();
  m->requestDirectoryRefresh(false);
  rig_.settle();
  EXPECT_EQ(childrenStarted(), 1);  // a spaced request waits for a later call
  // One second is short of the 30 s that a spaced request must wait after the last refresh.
  rig_.scheduler.fakeClock().advance(1);
  m->runCycle();
  rig_.settle();
  EXPECT_EQ(childrenStarted(), 1);
  m->runCycle(now());  // nothing due
  m->requestDirectoryRefresh(true);
  m->runCycle();
  EXPECT_TRUE(m->isCycleRunning());
  m->requestDirectoryRefresh(true);  // arrives while the task runs
  rig_.settle();
  // One child is from the first cycle, one from the immediate request and one from the request
  // made while that task ran. The test calls no runCycle for the last; the monitor starts that
  // cycle itself.
  EXPECT_EQ(childrenStarted(), 3);
  EXPECT_FALSE(m->isCycleRunning());
}

TEST_F(CodexMonitorTest, WithOnlyTheInspectionDueItRunsAloneOnItsOwnChild) {
  codex_.script({"exit 3"});
  auto m = monitor();
  m->runCycle();  // stamps the local-file check and the refresh
  rig_.settle();
  const auto firstChildren = childrenStarted();
  auto script = handshake();
  script.push_back("expect");
  script.push_back(R"(send {"id":1,"result":{"data":[{"id":"t1","status":"failed","error":{"codexErrorInfo":"serverOverloaded"}}]}})");
  codex_.script(script);
  rig_.host.inspectionCandidates = {"s1"};
  // Ten seconds is too soon for the local check and the refresh. The inspection was not stamped in
  // the first cycle, which had no candidates, so it is due at once.
  rig_.scheduler.fakeClock().advance(10);
  m->runCycle();
  rig_.settle();
  EXPECT_EQ(childrenStarted(), firstChildren + 1);
  const auto received = codex_.received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(),
                          [](const std::string& line) { return line.find("thread\\/list") != std::string::npos; }),
            0);
  ASSERT_EQ(rig_.host.snapshots.size(), 1u);
  EXPECT_TRUE(rig_.host.snapshots[0].at(0).isRetryableCapacityFailure());
}

TEST_F(CodexMonitorTest, TheLocalFileCheckClosesHookOnlySessionsWithoutARolloutFile) {
  const std::string withFile = "019b1e4a-0000-7000-8000-000000000001";
  const std::string orphan = "019b1e4a-0000-7000-8000-000000000002";
  const std::string fresh = "019b1e4a-0000-7000-8000-000000000003";
  // withFile and orphan are equally old, so only the rollout file separates them. fresh has no
  // file either, but at one minute it is too young to be closed.
  working(withFile, 16 * 60);
  working(orphan, 16 * 60);
  working(fresh, 60);
  codex_.home().writeFile(".codex/sessions/2025/03/01/rollout-2025-03-01T08-00-00-" + withFile + ".jsonl",
                          codex_home_fixture::metaLine(withFile) + "\n");
  auto m = monitor();
  bool done = false;
  // The first check walks the folders and confirms which sessions have no file.
  m->checkLocalFiles(CodexMonitor::activeSessionIDs(rig_.host.sessions), now(), [&] { done = true; });
  rig_.settle();
  ASSERT_TRUE(done);
  // Cleared so that the next ASSERT_TRUE can pass only through the second callback.
  done = false;
  m->checkLocalFiles(CodexMonitor::activeSessionIDs(rig_.host.sessions), now(), [&] { done = true; });
  rig_.settle();
  ASSERT_TRUE(done);
  EXPECT_EQ(stored(orphan)->state, State::Closed);
  EXPECT_EQ(stored(withFile)->state, State::Working);
  EXPECT_EQ(stored(fresh)->state, State::Working);
  EXPECT_TRUE(rig_.host.notices.empty());
}

TEST_F(CodexMonitorTest, TheLocalFileCheckWithNoActiveSessionsClosesNoOrphan) {
  // This session is as old as the orphan in the test above and has no rollout file either, but it
  // isn't in the list passed to the check, so it must stay open.
  working("s-idle", 16 * 60);
  auto m = monitor();
  m->checkLocalFiles({}, now());  // the first check reads the index: a reload
  rig_.settle();
  const int restores = rig_.host.restores;
  m->checkLocalFiles({}, now());
  rig_.settle();
  EXPECT_EQ(stored("s-idle")->state, State::Working);
  EXPECT_EQ(rig_.host.restores, restores);  // nothing changed, nothing reloaded
}

TEST_F(CodexMonitorTest, ALedgerFailureInTheLocalFileCheckIsANotice) {
  working("s1", 7 * 3600);  // stale: the 6 h rule would close it
  {
    // The trigger is stored in the ledger file, so it also aborts the monitor's own UPDATE on
    // sessions. The inner scope ends this helper before the monitor is created.
    tool_database_fixture::ToolDatabase ledgerFile(
        AppPaths::forHome(codex_.path()).ledgerPath(),
        "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  auto m = monitor();
  m->checkLocalFiles({"s1"}, now());
  rig_.settle();
  ASSERT_EQ(rig_.host.notices.size(), 1u);
  EXPECT_EQ(rig_.host.notices[0].rfind("Codex 本地终止证据检查失败：", 0), 0u) << rig_.host.notices[0];
}

}  // namespace
}  // namespace velmoran::catalogs
