#include "catalogs/local_catalog_monitor.h"

#include <gtest/gtest.h>

#include "catalog_loop_fixture.h"
#include "catalogs/antigravity_catalog_reader.h"
#include "catalogs/workbuddy_catalog_reader.h"
#include "platform/iso8601.h"
#include "support/temp_home.h"
#include "tool_database_fixture.h"

namespace velmoran::catalogs {
namespace {

using catalog_loop_fixture::LoopRig;
using tool_database_fixture::ToolDatabase;
using State = ledger::AgentSessionState;

class LocalCatalogMonitorTest : public ::testing::Test {
 protected:
  std::int64_t secondsAgo(double seconds) const {
    return static_cast<std::int64_t>(rig_.scheduler.clock().now().seconds() - seconds);
  }
  ToolDatabase& workBuddy() {
    if (!workBuddy_) {
      workBuddy_ = std::make_unique<ToolDatabase>(WorkBuddyCatalogReader::defaultDatabasePath(home_.path()),
                                                  tool_database_fixture::kWorkBuddySchema);
    }
    return *workBuddy_;
  }
  void putWorkBuddy(const std::string& id, const std::string& status, double secondsAgoUpdated) {
    workBuddy().exec("INSERT OR REPLACE INTO sessions (id, cwd, title, status, created_at, updated_at) VALUES ('" + id +
                     "', '/home/u/p', 'Task " + id + "', '" + status + "', " + std::to_string(secondsAgo(600)) + ", " +
                     std::to_string(secondsAgo(secondsAgoUpdated)) + ")");
  }
  ToolDatabase& antigravity() {
    if (!antigravity_) {
      antigravity_ = std::make_unique<ToolDatabase>(AntigravityCatalogReader::defaultDatabasePath(home_.path()),
                                                    tool_database_fixture::kAntigravitySchema);
    }
    return *antigravity_;
  }
  void putAntigravity(const std::string& id, const std::string& status, std::optional<std::string> parent,
                      double secondsAgoUpdated) {
    const auto at = Iso8601::format(*Instant::fromSeconds(static_cast<double>(secondsAgo(secondsAgoUpdated))));
    antigravity().exec(
        "INSERT OR REPLACE INTO conversation_summaries (conversation_id, title, last_modified_time, status,"
        " parent_conversation_id, nesting_depth) VALUES ('" + id + "', 'Conv " + id + "', '" + at + "', '" + status +
        "', " + (parent ? "'" + *parent + "'" : "NULL") + ", " + (parent ? "1" : "0") + ")");
  }

  testing::TempHome home_;
  LoopRig rig_{home_.path()};
  std::unique_ptr<ToolDatabase> workBuddy_;
  std::unique_ptr<ToolDatabase> antigravity_;
};

TEST_F(LocalCatalogMonitorTest, WithoutADatabaseEveryPassStopsAtTheStamp) {
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  for (int i = 0; i < 3; ++i) rig_.advance(3);
  EXPECT_EQ(monitor.lastStamp(), std::nullopt);
  EXPECT_EQ(rig_.host.health.count("workbuddy"), 0u);
  EXPECT_EQ(rig_.host.restores, 0);
  EXPECT_EQ(rig_.scheduler.pendingCount(), 1u);  // the next pass, and nothing else
}

TEST_F(LocalCatalogMonitorTest, AForeignDatabaseIsRefusedPromptlyAndNamedInTheHealthText) {
  ToolDatabase endless(WorkBuddyCatalogReader::defaultDatabasePath(home_.path()),
                       tool_database_fixture::kEndlessWorkBuddyView, /*wal=*/false);
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  EXPECT_EQ(rig_.host.health["workbuddy"], "会话读取异常：会话数据库的结构无法识别");
  EXPECT_TRUE(monitor.lastStamp().has_value());
  EXPECT_EQ(rig_.host.restores, 0);
}

TEST_F(LocalCatalogMonitorTest, MergesAtStartQuietlyThenAnnouncesChanges) {
  putWorkBuddy("w1", "working", 10);
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  ASSERT_NE(rig_.host.session("workbuddy", "w1"), nullptr);
  EXPECT_EQ(rig_.host.session("workbuddy", "w1")->state, State::Working);
  EXPECT_EQ(rig_.host.health["workbuddy"], "本机会话目录实时同步正常");
  EXPECT_TRUE(rig_.host.announcements.empty());  // found at start-up: never announced
  const int restores = rig_.host.restores;

  rig_.advance(3);  // unchanged database: the pass stops after the stamp
  EXPECT_EQ(rig_.host.restores, restores);

  rig_.host.hooks["workbuddy"] = true;
  putWorkBuddy("w1", "completed", 0);
  rig_.advance(3);
  EXPECT_EQ(rig_.host.session("workbuddy", "w1")->state, State::Completed);
  EXPECT_EQ(rig_.host.announcements, (std::vector<std::string>{"w1"}));  // once
  EXPECT_EQ(rig_.host.health["workbuddy"], "本地目录与 Hook 监听正常");

  // A forced pass (the connect action) merges again but announces nothing.
  rig_.host.announcements.clear();
  putWorkBuddy("w2", "working", 0);
  bool done = false;
  monitor.sync(true, [&] { done = true; });
  rig_.settle();
  EXPECT_TRUE(done);
  EXPECT_NE(rig_.host.session("workbuddy", "w2"), nullptr);
  EXPECT_TRUE(rig_.host.announcements.empty());
}

TEST_F(LocalCatalogMonitorTest, AntigravityAnnouncesParentsButNotSubAgents) {
  putAntigravity("root", "CASCADE_RUN_STATUS_IDLE", std::nullopt, 30);
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::Antigravity, rig_.context());
  monitor.start();
  rig_.settle();
  putAntigravity("root", "CASCADE_RUN_STATUS_RUNNING", std::nullopt, 0);
  putAntigravity("child", "CASCADE_RUN_STATUS_RUNNING", std::string("root"), 0);
  rig_.advance(3);
  EXPECT_EQ(rig_.host.announcements, (std::vector<std::string>{"root"}));
  EXPECT_EQ(rig_.host.health["antigravity"], "本机会话目录实时同步正常");
}

TEST_F(LocalCatalogMonitorTest, AFailedMergeSetsTheHealthAndIsNotRetriedUntilTheDatabaseChanges) {
  putWorkBuddy("w1", "working", 10);
  {
    ToolDatabase ledgerFile(AppPaths::forHome(home_.path()).ledgerPath(),
                            "CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  EXPECT_EQ(rig_.host.health["workbuddy"].rfind("会话读取异常：", 0), 0u) << rig_.host.health["workbuddy"];
  EXPECT_TRUE(monitor.lastStamp().has_value());
  rig_.host.health.clear();
  rig_.advance(3);
  EXPECT_TRUE(rig_.host.health.empty());  // same database state: not tried again
  putWorkBuddy("w2", "working", 0);
  rig_.advance(3);
  EXPECT_EQ(rig_.host.health.count("workbuddy"), 1u);
}

// WorkBuddy holds its database locked past the busy timeout while the
// changed file is read: that state of the file is read again on the next
// pass, and until then the ledger keeps what the last whole read gave.
TEST_F(LocalCatalogMonitorTest, AReadThatFailsIsTriedAgainOnTheNextPassAndTheLastCatalogStays) {
  // Rollback journal: a writer's exclusive lock keeps readers out.
  ToolDatabase rollback(WorkBuddyCatalogReader::defaultDatabasePath(home_.path()),
                        tool_database_fixture::kWorkBuddySchema, /*wal=*/false);
  const auto put = [&](const std::string& status) {
    rollback.exec("INSERT OR REPLACE INTO sessions (id, cwd, title, status, created_at, updated_at) VALUES ('w1',"
                  " '/home/u/p', 'Task', '" + status + "', " + std::to_string(secondsAgo(600)) + ", " +
                  std::to_string(secondsAgo(0)) + ")");
  };
  put("working");
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  ASSERT_EQ(rig_.host.session("workbuddy", "w1")->state, State::Working);
  const auto goodStamp = monitor.lastStamp();

  put("completed");
  rollback.exec("BEGIN EXCLUSIVE; UPDATE sessions SET title = 'x';");
  const auto changed = WorkBuddyCatalogReader::currentStamp(rollback.path());
  rig_.advance(3);
  EXPECT_EQ(rig_.host.health["workbuddy"], "会话读取异常：无法读取会话数据库");
  EXPECT_EQ(rig_.host.session("workbuddy", "w1")->state, State::Working);
  EXPECT_EQ(monitor.lastStamp(), goodStamp);

  rollback.exec("ROLLBACK");
  ASSERT_EQ(WorkBuddyCatalogReader::currentStamp(rollback.path()), changed);  // the same state of the file
  rig_.advance(3);
  EXPECT_EQ(rig_.host.session("workbuddy", "w1")->state, State::Completed);
  EXPECT_EQ(rig_.host.health["workbuddy"], "本机会话目录实时同步正常");
  EXPECT_EQ(monitor.lastStamp(), changed);
}

// A database that cannot be read in time fails at every try: each failed
// read waits twice as long as the one before, up to 5 min, though the file
// keeps changing, and a read that succeeds brings back the 3-s pass.
TEST_F(LocalCatalogMonitorTest, AReadThatKeepsFailingIsTriedLessAndLessOftenUntilOneSucceeds) {
  const std::string path = WorkBuddyCatalogReader::defaultDatabasePath(home_.path());
  const std::string relative = path.substr(home_.path().size() + 1);
  int writes = 0;
  // Not a database: every read of it fails at once.
  const auto writeGarbage = [&] { home_.writeFile(relative, std::string(4096 + ++writes, 'g')); };
  const std::string failed = "会话读取异常：无法读取会话数据库";
  // True when a read was tried within the next `seconds`, the file changing first.
  const auto triedWithin = [&](double seconds) {
    rig_.host.health.clear();
    writeGarbage();
    rig_.advance(seconds);
    return rig_.host.health.count("workbuddy") == 1;
  };
  writeGarbage();
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  ASSERT_EQ(rig_.host.health["workbuddy"], failed);
  for (const double wait : {3.0, 6.0, 12.0, 24.0, 48.0, 96.0, 192.0, 300.0, 300.0}) {
    SCOPED_TRACE(wait);
    EXPECT_FALSE(triedWithin(wait - 0.5));
    EXPECT_TRUE(triedWithin(0.5));
    EXPECT_EQ(rig_.host.health["workbuddy"], failed);
    EXPECT_EQ(monitor.lastStamp(), std::nullopt);
  }

  std::remove(path.c_str());
  putWorkBuddy("w1", "working", 10);
  rig_.advance(300);
  ASSERT_NE(rig_.host.session("workbuddy", "w1"), nullptr);
  EXPECT_EQ(rig_.host.health["workbuddy"], "本机会话目录实时同步正常");
  // The next failure waits the pass interval again.
  workBuddy_.reset();
  std::remove(path.c_str());
  EXPECT_TRUE(triedWithin(3));
  EXPECT_TRUE(triedWithin(3));
  EXPECT_FALSE(triedWithin(5.5));
}

TEST_F(LocalCatalogMonitorTest, StopEndsASleepingLoopAndRestartForcesAPass) {
  putWorkBuddy("w1", "working", 10);
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  monitor.stop();
  EXPECT_EQ(rig_.scheduler.pendingCount(), 0u);
  EXPECT_FALSE(monitor.isRunning());
  const int restores = rig_.host.restores;
  monitor.start();  // the stamp is kept, but the first pass reads anyway
  rig_.settle();
  EXPECT_EQ(rig_.host.restores, restores + 1);
  EXPECT_EQ(rig_.scheduler.pendingCount(), 1u);
}

TEST_F(LocalCatalogMonitorTest, DoesNothingWithoutALedger) {
  putWorkBuddy("w1", "working", 10);
  rig_.host.store = nullptr;
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  EXPECT_EQ(monitor.lastStamp(), std::nullopt);
  EXPECT_EQ(rig_.host.restores, 0);
}

}  // namespace
}  // namespace velmoran::catalogs
