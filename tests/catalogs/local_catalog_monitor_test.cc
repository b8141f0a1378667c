#include "catalogs/local_catalog_monitor.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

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

  std::string workBuddyPath() const { return WorkBuddyCatalogReader::defaultDatabasePath(home_.path()); }
  // The database file written in place, as a tool that rewrites it does.
  void overwriteWorkBuddy(const std::string& bytes) {
    home_.writeFile(workBuddyPath().substr(home_.path().size() + 1), bytes);
  }
  std::string workBuddyBytes() const {
    std::ifstream in(workBuddyPath(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Reads as the test sets them: each costs `costMillis` of CPU time and
  // has `deadlineMillis` to run; `reads` counts those that opened the file.
  struct ScriptedReads {
    std::atomic<std::int64_t> costMillis{0};
    std::atomic<std::int64_t> deadlineMillis{5000};
    std::atomic<int> reads{0};
  };
  LocalCatalogMonitor::ReadBudget scriptedBudget() {
    return {[this] { return std::chrono::milliseconds(scripted_.deadlineMillis.load()); },
            [this](const std::function<void()>& read) {
              read();
              ++scripted_.reads;
              return std::chrono::nanoseconds(std::chrono::milliseconds(scripted_.costMillis.load()));
            }};
  }
  // The 3-s passes until the monitor next opens the database, `change`
  // running before each; 0 when it does not within `most`.
  int passesToNextRead(int most, const std::function<void()>& change = {}) {
    const int before = scripted_.reads;
    for (int pass = 1; pass <= most; ++pass) {
      if (change) change();
      rig_.advance(3);
      if (scripted_.reads != before) return pass;
    }
    return 0;
  }
  std::function<void()> changeWorkBuddy() {
    return [this] { putWorkBuddy("w1", "working", 0); };
  }

  testing::TempHome home_;
  LoopRig rig_{home_.path()};
  ScriptedReads scripted_;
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

// The next read waits 20 times the CPU time the last one took, and never
// less than the 3-s pass, whether it succeeded or failed; until then the
// changed file is left alone.
TEST_F(LocalCatalogMonitorTest, TheNextReadWaitsTwentyTimesWhatTheLastOneCost) {
  struct Case {
    const char* name;
    std::int64_t costMillis;
    bool database;  // false: a file that is not a database, read in vain
    int passes;     // until the next read
  };
  const Case cases[] = {
      {"nothing", 0, true, 1},
      {"a twentieth of the pass", 150, true, 1},
      {"a little more", 200, true, 2},  // 4 s: the pass at 6 s
      {"a second", 1000, true, 7},      // 20 s: the pass at 21 s
      {"five seconds", 5000, true, 34},  // 100 s: the pass at 102 s
      {"a second, failing", 1000, false, 7},
  };
  int garbage = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workBuddy_.reset();
    std::remove(workBuddyPath().c_str());
    const auto change = [&] {
      if (c.database) {
        putWorkBuddy("w1", "working", 0);
      } else {
        overwriteWorkBuddy(std::string(4096 + ++garbage, 'g'));
      }
    };
    change();
    scripted_.costMillis = c.costMillis;
    LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context(), scriptedBudget());
    const int reads = scripted_.reads;
    monitor.start();
    rig_.settle();
    ASSERT_EQ(scripted_.reads, reads + 1);
    EXPECT_EQ(rig_.host.health.count("workbuddy") == 1 &&
                  rig_.host.health["workbuddy"] == "会话读取异常：无法读取会话数据库",
              !c.database);
    EXPECT_EQ(passesToNextRead(40, change), c.passes);
    EXPECT_EQ(passesToNextRead(40, change), c.passes);
    rig_.host.health.clear();
  }
}

// A lock held just past the busy time-out, or a file that is not a
// database, fails at once and costs next to nothing: each failure is tried
// again at the next pass, unchanged file or not, the last catalog staying
// until a read succeeds.
TEST_F(LocalCatalogMonitorTest, AReadThatFailsCheaplyIsTriedAgainAtEveryPass) {
  // Rollback journal: a writer's exclusive lock keeps readers out.
  ToolDatabase rollback(workBuddyPath(), tool_database_fixture::kWorkBuddySchema, /*wal=*/false);
  const auto put = [&](const std::string& status) {
    rollback.exec("INSERT OR REPLACE INTO sessions (id, cwd, title, status, created_at, updated_at) VALUES ('w1',"
                  " '/home/u/p', 'Task', '" + status + "', " + std::to_string(secondsAgo(600)) + ", " +
                  std::to_string(secondsAgo(0)) + ")");
  };
  put("working");
  std::string saved;
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::function<void()> heal;
    State healed;
  };
  const Case cases[] = {
      {"a lock held past the busy time-out",
       [&] {
         put("completed");
         rollback.exec("BEGIN EXCLUSIVE; UPDATE sessions SET title = 'x';");
       },
       [&] { rollback.exec("ROLLBACK"); }, State::Completed},
      {"a file that is not a database",
       [&] {
         put("working");
         saved = workBuddyBytes();
         overwriteWorkBuddy(std::string(saved.size(), 'g'));
       },
       [&] { overwriteWorkBuddy(saved); }, State::Working},
  };
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context(), scriptedBudget());
  monitor.start();
  rig_.settle();
  ASSERT_EQ(rig_.host.session("workbuddy", "w1")->state, State::Working);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const State before = rig_.host.session("workbuddy", "w1")->state;
    c.fail();
    for (int failure = 1; failure <= 5; ++failure) {
      SCOPED_TRACE(failure);
      rig_.host.health.clear();
      EXPECT_EQ(passesToNextRead(1), 1);
      EXPECT_EQ(rig_.host.health["workbuddy"], "会话读取异常：无法读取会话数据库");
      EXPECT_EQ(rig_.host.session("workbuddy", "w1")->state, before);
    }
    c.heal();
    EXPECT_EQ(passesToNextRead(1), 1);
    EXPECT_EQ(rig_.host.session("workbuddy", "w1")->state, c.healed);
    EXPECT_EQ(rig_.host.health["workbuddy"], "本机会话目录实时同步正常");
  }
}

// A read that runs past its deadline fails at every try: each such failure
// waits twice as long as the one before, up to 5 min, though the file keeps
// changing, and a read that succeeds brings back the 3-s pass.
TEST_F(LocalCatalogMonitorTest, AReadPastItsDeadlineIsTriedLessAndLessOftenUntilOneSucceeds) {
  const std::string timedOut = "会话读取异常：读取会话数据库超时";
  putWorkBuddy("w1", "working", 10);
  scripted_.deadlineMillis = 0;
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context(), scriptedBudget());
  monitor.start();
  rig_.settle();
  ASSERT_EQ(rig_.host.health["workbuddy"], timedOut);
  // 3, 6, 12, 24, 48, 96, 192, 300 and 300 s.
  for (const int passes : {1, 2, 4, 8, 16, 32, 64, 100, 100}) {
    SCOPED_TRACE(passes);
    rig_.host.health.clear();
    EXPECT_EQ(passesToNextRead(120, changeWorkBuddy()), passes);
    EXPECT_EQ(rig_.host.health["workbuddy"], timedOut);
    EXPECT_EQ(monitor.lastStamp(), std::nullopt);
  }

  scripted_.deadlineMillis = 5000;
  EXPECT_EQ(passesToNextRead(120, changeWorkBuddy()), 100);
  ASSERT_NE(rig_.host.session("workbuddy", "w1"), nullptr);
  EXPECT_EQ(rig_.host.health["workbuddy"], "本机会话目录实时同步正常");
  // The next failures wait 3 s, 3 s and 6 s again.
  scripted_.deadlineMillis = 0;
  for (const int passes : {1, 1, 2}) EXPECT_EQ(passesToNextRead(3, changeWorkBuddy()), passes);
}

// Whatever the last read of the file under the database's name cost, and
// however often it ran past its deadline, a database that goes away or is
// replaced by another file is read at the next pass and paced afresh: its
// first read past the deadline waits 3 s, not the old file's time. So is
// one removed and created again between two passes, which ext4 would give
// the old inode number and the old birth time.
TEST_F(LocalCatalogMonitorTest, ADatabaseRemovedOrReplacedStartsAfresh) {
  enum class Change { SeenGone, RenamedOver, CreatedAgain };
  const struct {
    const char* name;
    Change change;
  } kChanges[] = {
      {"removed, seen gone, then written anew", Change::SeenGone},
      {"another renamed over it", Change::RenamedOver},
      {"removed and created again", Change::CreatedAgain},
  };
  const std::string path = workBuddyPath();
  const std::string fresh = path + ".new";
  int round = 0;
  for (const bool pastDeadline : {false, true}) {  // else one read that cost 5 s of CPU time
    for (const auto& c : kChanges) {
      SCOPED_TRACE(std::string(pastDeadline ? "past its deadline, " : "costly, ") + c.name);
      const std::string newcomer = "n" + std::to_string(++round);
      workBuddy_.reset();
      std::remove(path.c_str());
      putWorkBuddy("w1", "working", 10);
      scripted_.costMillis = pastDeadline ? 0 : 5000;
      scripted_.deadlineMillis = pastDeadline ? 0 : 5000;
      LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context(), scriptedBudget());
      monitor.start();
      rig_.settle();
      // Past the deadline at 0, 3, 9 and 21 s: the next try waits 24 s.
      if (pastDeadline) {
        for (const int passes : {1, 2, 4}) ASSERT_EQ(passesToNextRead(4, changeWorkBuddy()), passes);
      }
      scripted_.costMillis = 0;
      ASSERT_EQ(passesToNextRead(1, changeWorkBuddy()), 0);

      switch (c.change) {
        case Change::SeenGone:
          workBuddy_.reset();
          std::remove(path.c_str());
          EXPECT_EQ(passesToNextRead(1), 0);
          putWorkBuddy(newcomer, "working", 0);
          break;
        case Change::RenamedOver: {
          ToolDatabase other(fresh, tool_database_fixture::kWorkBuddySchema, /*wal=*/false);
          other.exec("INSERT INTO sessions (id, cwd, title, status, created_at, updated_at) VALUES ('" + newcomer +
                     "', '/home/u/p', 'Task', 'working', " + std::to_string(secondsAgo(600)) + ", " +
                     std::to_string(secondsAgo(0)) + ")");
          workBuddy_.reset();
          ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
          break;
        }
        case Change::CreatedAgain:
          workBuddy_.reset();
          std::remove(path.c_str());
          putWorkBuddy(newcomer, "working", 0);
          break;
      }
      // The newcomer's reads run past the deadline at once, then 3 s and
      // 6 s later, and then one succeeds 12 s later.
      scripted_.deadlineMillis = 0;
      for (const int passes : {1, 1, 2}) EXPECT_EQ(passesToNextRead(2), passes);
      EXPECT_EQ(rig_.host.session("workbuddy", newcomer), nullptr);
      scripted_.deadlineMillis = 5000;
      EXPECT_EQ(passesToNextRead(4), 4);
      EXPECT_NE(rig_.host.session("workbuddy", newcomer), nullptr);
    }
  }
}

// 80 rows read in milliseconds of the worker's CPU time, as the
// application measures them: each change is read at the next pass.
TEST_F(LocalCatalogMonitorTest, AnOrdinaryDatabaseIsReadAtThePassAfterEachChange) {
  for (int i = 0; i < LocalCatalogMonitor::kRowLimit; ++i) putWorkBuddy("w" + std::to_string(i), "working", 10);
  LocalCatalogMonitor monitor(LocalCatalogMonitor::Tool::WorkBuddy, rig_.context());
  monitor.start();
  rig_.settle();
  ASSERT_EQ(rig_.host.session("workbuddy", "w0")->state, State::Working);
  for (int change = 1; change <= 5; ++change) {
    SCOPED_TRACE(change);
    const State state = change % 2 == 1 ? State::Completed : State::Working;
    putWorkBuddy("w0", state == State::Completed ? "completed" : "working", 0);
    rig_.advance(3);
    EXPECT_EQ(rig_.host.session("workbuddy", "w0")->state, state);
  }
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
