/*
 * Drives AppState through its public accessors, with a manual scheduler, in-memory defaults and a
 * fake ledger in place of the real ones. A test sets up defaults, ledger and host first, then acts
 * on the store and reads back its observable values or the calls the host recorded. Ledger answers
 * arrive through the scheduler, so attachPersistence has no visible result until runPending has
 * run. Time moves by advance, in seconds, which lets quota expiry be checked to the second.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "state/companion_preferences.h"
#include "state/demo_tool_catalog.h"

#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using ledger::UsageSnapshotRecord;
using S = ledger::AgentSessionState;

// The store is not a member: each test builds its own, so it can write defaults first and choose
// whether the host is created before the store. The ledger takes the scheduler by constructor and
// therefore has to be declared after it.
class AppStateTest : public ::testing::Test {
 protected:
  // 10:00:00 UTC on 2025-03-01.
  const Instant ten = Instant::fromMillis(1'740'823'200'000);
  velmoran::testing::ManualScheduler scheduler{ten};
  MemoryUserDefaults defaults;
  FakeStateLedger ledger{scheduler};
};

TEST_F(AppStateTest, ANewStoreShowsTheDemoCardAndReadsTheHookFlags) {
  // Written before the store is built, because the store picks the flag up from defaults. The
  // three tools without a key must read as not installed.
  defaults.setBool("velmoran.workbuddy.hooks.installed.v1", true);
  AppState store{scheduler, defaults};
  EXPECT_TRUE(store.task().get().simulated);
  EXPECT_EQ(store.task().get().elapsed, "00:18");
  EXPECT_TRUE(store.isDemoMode().get());
  EXPECT_FALSE(store.live().isLiveMode().get());
  EXPECT_TRUE(store.connections().installed("workbuddy").get());
  EXPECT_FALSE(store.connections().installed("codex").get());
  EXPECT_FALSE(store.connections().installed("antigravity").get());
  EXPECT_FALSE(store.connections().installed("deepseek").get());
  EXPECT_EQ(store.persistenceStatus().get(), "本地状态服务未连接");
  EXPECT_EQ(store.quota().status().get(), "本机暂无 Codex 额度缓存");
  EXPECT_EQ(store.connections().providerHealth().get().at("deepseek"), "未连接");
}

TEST_F(AppStateTest, WritesNotifyOnlyOnARealChangeExceptTheCard) {
  AppState store{scheduler, defaults};
  NotifyCounter status(store.persistenceStatus());
  NotifyCounter card(store.task());
  // This is the text a new store already holds, so setting it must not notify; the next, different
  // text must.
  store.setPersistenceStatus("本地状态服务未连接");
  EXPECT_EQ(status.count, 0);
  store.setPersistenceStatus("本地 SQLite 已就绪");
  EXPECT_EQ(status.count, 1);
  store.demo().advanceSimulation();
  // Restoring selects codex:a by itself. The count is taken after that, so the notifications from
  // the simulation and the restore do not matter, just the one from selecting an unchanged card.
  store.live().restore({sessionFor("codex", "a", S::Working)});
  const int afterFirst = card.count;
  store.live().select("codex:a");  // same card again
  EXPECT_EQ(card.count, afterFirst + 1);
}

TEST_F(AppStateTest, BackendNoticeAndCollapse) {
  AppState store{scheduler, defaults};
  store.setBackendNotice("读取本机设置失败：x");
  EXPECT_EQ(store.notice().get(), "读取本机设置失败：x");
  // Clearing the backend notice empties that value alone. The general notice received a copy when
  // it was set and keeps the last message.
  store.setBackendNotice(std::nullopt);
  EXPECT_FALSE(store.backendNotice().get());
  EXPECT_EQ(store.notice().get(), "读取本机设置失败：x");

  EXPECT_TRUE(store.canCollapseIslandOnPointerExit());
  store.setTimelinePresented(true);
  EXPECT_FALSE(store.canCollapseIslandOnPointerExit());
}

TEST_F(AppStateTest, AttachingTheHostReportsTheShortcutSettingAtOnce) {
  AppState store{scheduler, defaults};
  std::vector<bool> calls;
  CallbackHost host;
  host.onGlobalApprovalShortcutsChanged = [&](bool on) { calls.push_back(on); };
  store.setHost(host);
  // The host is detached before the setting changes, so the list must hold the single false
  // reported by setHost and no true.
  store.clearHost(host);
  store.setGlobalApprovalShortcuts(true);
  EXPECT_EQ(calls, std::vector<bool>{false});
}

TEST_F(AppStateTest, QuotaIsShownOnlyWhileValid) {
  AppState store{scheduler, defaults};
  // In demo mode without an observation the top bar shows the demo figures.
  EXPECT_EQ(store.quota().topDisplay(), (TopQuotaDisplay{"codex", 56, 62}));

  // The part after the colon is the window length in minutes: 300 is five hours, 10080 is seven
  // days. The first of the two figures is the one displayed, so 40 and 75 are expected below and
  // not 60 and 25.
  ledger.usageSnapshots = {
      {"codex", "app_server", "primary:300", 40, 60, ten.plusSeconds(2 * 3600), ten, "available"},
      {"codex", "app_server", "secondary:10080", 75, 25, std::nullopt, ten, "available"},
  };
  std::vector<bool> reminders;
  CallbackHost host;
  host.onReplanQuotaReminders = [&](bool check) { reminders.push_back(check); };
  // Set before the answers arrive, or the re-plan call would have no receiver. Exactly one such
  // call is expected, with false.
  store.setHost(host);
  store.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_EQ(store.quota().topDisplay(), (TopQuotaDisplay{"codex", 40, 75}));
  EXPECT_EQ(store.quota().chips().get().remaining, 40);
  EXPECT_EQ(store.quota().chips().get().periodRemaining, 75);
  EXPECT_EQ(reminders, std::vector<bool>{false});
  EXPECT_TRUE(store.quota().status().get().starts_with("已载入本机缓存（2025/"));
  EXPECT_TRUE(store.quota().status().get().ends_with("）；不会连接 Codex 网络接口"));

  // The primary window resets at 7200 seconds. At 7199 the reading still counts and at 7200 it is
  // gone, so the reset instant itself is already outside the window.
  scheduler.advance(2 * 3600 - 1);
  EXPECT_EQ(store.quota().primaryCurrent(), 40);
  scheduler.advance(1);  // the window reset
  EXPECT_FALSE(store.quota().primaryCurrent());
  EXPECT_EQ(store.quota().secondaryCurrent(), 75);  // no reset time: valid for seven days
  // Two hours have passed already, so this lands at 612000 seconds after the observation, two
  // hours beyond the seven days of 604800. The exact boundary is not pinned here.
  scheduler.advance(7 * 24 * 3600);
  EXPECT_FALSE(store.quota().secondaryCurrent());
}

TEST_F(AppStateTest, QuotaRestoreEdgeCases) {
  // The fields primary and secondary are the readings as stored, while primaryCurrent is what
  // counts at this moment. A reading can be stored and still not be current, as with a window of
  // 60 minutes.
  struct Case {
    const char* name;
    std::vector<UsageSnapshotRecord> snapshots;
    std::optional<int> primary;
    std::optional<int> primaryMinutes;
    std::optional<int> secondary;
    std::optional<int> primaryCurrent;
  };
  // An hour ahead, and no case advances the clock, so an expired reset is never why a reading
  // fails to be current.
  const Instant resetLater = ten.plusSeconds(3600);
  // Skipping works per reading: 99.5 is dropped because it is not a whole number, while the 100
  // beside it stays. Age works across readings: a secondary value observed an hour before the
  // primary one is dropped although 20 would be valid by itself. Length and observation time
  // affect the current value alone, so 30 remains stored when the observation lies 60 seconds in
  // the future.
  const Case cases[] = {
      {"only the newest reading counts",
       {{"codex", "s", "primary:300", 10, 90, resetLater, ten, "available"},
        {"codex", "s", "secondary:10080", 20, 80, resetLater, ten.plusSeconds(-3600), "available"}},
       10, 300, std::nullopt, 10},
      {"100 is kept, 99.5 skipped",
       {{"codex", "s", "primary:300", 100, 0, resetLater, ten, "available"},
        {"codex", "s", "secondary:10080", 99.5, 0.5, resetLater, ten, "available"}},
       100, 300, std::nullopt, 100},
      {"out of range and unknown slots are skipped",
       {{"codex", "s", "primary:300", 101, 0, resetLater, ten, "available"},
        {"codex", "s", "tertiary:60", 5, 95, resetLater, ten, "available"},
        {"codex", "s", ":300", 5, 95, resetLater, ten, "available"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"values that are not finite are skipped",
       {{"codex", "s", "primary:300", std::numeric_limits<double>::quiet_NaN(), 0, resetLater, ten, "available"},
        {"codex", "s", "secondary:10080", std::numeric_limits<double>::infinity(), 0, resetLater, ten, "available"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a name without minutes keeps the length unknown",
       {{"codex", "s", "primary", 30, 70, resetLater, ten, "available"}}, 30, std::nullopt, std::nullopt,
       std::nullopt},
      {"a window of the wrong length is not current",
       {{"codex", "s", "primary:60", 30, 70, resetLater, ten, "available"}}, 30, 60, std::nullopt, std::nullopt},
      {"an observation in the future is never current",
       {{"codex", "s", "primary:300", 30, 70, resetLater, ten.plusSeconds(60), "available"}}, 30, 300,
       std::nullopt, std::nullopt},
      {"readings that are not available are ignored",
       {{"codex", "s", "primary:300", 30, 70, resetLater, ten, "error"}}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case keeps one case's readings out of the next; the ledger is shared, but
    // its snapshots are replaced whole before attaching.
    AppState store{scheduler, defaults};
    ledger.usageSnapshots = c.snapshots;
    store.attachPersistence(ledger);
    scheduler.runPending();
    EXPECT_EQ(store.quota().primary().get(), c.primary);
    EXPECT_EQ(store.quota().primaryWindowMinutes().get(), c.primaryMinutes);
    EXPECT_EQ(store.quota().secondary().get(), c.secondary);
    EXPECT_EQ(store.quota().primaryCurrent(), c.primaryCurrent);
    // Must end even when every reading was skipped, since a reload is refused while refreshing is
    // set.
    EXPECT_FALSE(store.quota().refreshing().get());
  }
}

TEST_F(AppStateTest, QuotaCacheMessages) {
  AppState store{scheduler, defaults};
  // With no ledger attached the answer comes at once, without a scheduler run.
  store.quota().reloadCache();
  EXPECT_EQ(store.quota().status().get(), "本机存储未就绪，无法读取额度缓存");
  store.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_EQ(store.quota().status().get(), "本机暂无 Codex 额度缓存");

  // Set after a successful load, so the failure comes from the reload and not from attaching.
  ledger.readError = ledger::StoreError::query("boom");
  store.quota().reloadCache();
  EXPECT_TRUE(store.quota().refreshing().get());
  store.quota().reloadCache();  // refused while one runs
  scheduler.runPending();
  EXPECT_EQ(store.quota().status().get(), "读取本机额度缓存失败：" + ledger::StoreError::query("boom").description());
  EXPECT_EQ(store.backendNotice().get(), store.quota().status().get());
  // A failed read also ends the refresh; otherwise later reloads would be refused.
  EXPECT_FALSE(store.quota().refreshing().get());
}

TEST_F(AppStateTest, LedgerStatus) {
  AppState store{scheduler, defaults};
  ledger.notice = "本地数据库只读，无法持久化新事件";
  store.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_EQ(store.persistenceStatus().get(), "本地数据库只读，无法持久化新事件");
  EXPECT_EQ(store.backendNotice().get(), "本地数据库只读，无法持久化新事件");
  ledger.notice.reset();
  bool done = false;
  // The callback shows that the refresh has finished, so the status read below is the new one.
  store.refreshPersistenceStatus(ledger, [&] { done = true; });
  scheduler.runPending();
  EXPECT_TRUE(done);
  EXPECT_EQ(store.persistenceStatus().get(), "本地 SQLite 已就绪");
  EXPECT_EQ(store.backendNotice().get(), "本地数据库只读，无法持久化新事件");  // left in place
}

TEST_F(AppStateTest, LedgerAnswersAfterTheStoreIsGoneDoNothing) {
  // A ledger whose answers ask the host for work: a queued retry to restart
  // and a quota cache to re-plan the reminders for.
  CodexRetryRecord queued{"t1", "turn-1", CodexRetryQueueState::Queued, std::nullopt, ten};
  ledger.settings[std::string(CodexRetryQueueCodec::kSettingsKey)] = *CodexRetryQueueCodec::encode({queued});
  ledger.usageSnapshots = {{"codex", "app_server", "primary:300", 40, 60, std::nullopt, ten, "available"}};
  // Runs the same steps with and without the store. The run that keeps it is the control: it
  // proves that these ledger answers do reach the host, so the empty call list of the other run
  // means something.
  const auto attachAndAnswer = [&](bool keepStore) {
    CallbackHost host;
    auto store = std::make_unique<AppState>(scheduler, defaults);
    store->setHost(host);
    // Drops whatever setHost itself reported, leaving calls caused by the ledger's answers.
    host.calls.clear();
    store->attachPersistence(ledger);
    // Destroyed after the reads were requested but before they are answered, which is the moment
    // under test.
    if (!keepStore) store.reset();
    const std::size_t answered = scheduler.runPending();  // must not touch a destroyed store
    // Without this check the test could pass simply because no answer ran.
    EXPECT_GT(answered, 0u);
    return host.calls;
  };

  const auto alive = attachAndAnswer(true);
  EXPECT_NE(std::find(alive.begin(), alive.end(), "requestCodexRetry"), alive.end()) << "the fixture reaches the host";
  ledger.writes.clear();

  EXPECT_EQ(attachAndAnswer(false), std::vector<std::string>{}) << "no host call";
  EXPECT_TRUE(ledger.writes.empty()) << "nothing written back";
  EXPECT_EQ(scheduler.pendingCount(), 0u) << "nothing left scheduled";
}

TEST_F(AppStateTest, JumpRequests) {
  CallbackHost host;
  AppState store{scheduler, defaults};
  store.setHost(host);
  std::vector<std::string> opened;
  host.onJumpToSession = [&opened](const AgentSession& s) { opened.push_back(s.id()); };

  // Still in demo mode: a message is shown and the host is not asked, which the list of opened
  // sessions confirms further down.
  store.requestJump();
  EXPECT_EQ(store.notice().get(), "已生成模拟跳转请求：Codex · IDE 窗口；不会启动真实工具");

  // The first restored session becomes the selected card, so a jump without an argument opens
  // workbuddy:w.
  store.live().restore({sessionFor("workbuddy", "w", S::Working), sessionFor("deepseek", "d", S::Working)});
  store.requestJump();  // the selected card
  EXPECT_EQ(store.notice().get(), "正在打开WorkBuddy…");
  store.requestJump(sessionFor("deepseek", "d", S::Working));
  EXPECT_EQ(store.notice().get(), "正在打开DeepSeek Harness…");
  EXPECT_EQ(opened, (std::vector<std::string>{"workbuddy:w", "deepseek:d"}));

  // The setting is checked before the host is called, so even an explicitly named session is
  // refused and the list stays at two.
  store.preferences().settings().disableTaskJump.set(true);
  store.requestJump(sessionFor("deepseek", "d", S::Working));
  EXPECT_EQ(store.notice().get(), "任务卡跳转已禁用；请在设置 → 界面中重新开启");
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(AppStateTest, AJumpWithNothingSelectedOpensNothing) {
  CallbackHost host;
  AppState store{scheduler, defaults};
  store.setHost(host);
  std::vector<std::string> opened;
  host.onJumpToSession = [&opened](const AgentSession& s) { opened.push_back(s.id()); };
  auto hidden = sessionFor("codex", "h", S::Working);
  hidden.isHidden = true;
  store.live().restore({hidden});  // live, but no card to select
  // Both conditions are asserted first, because outside live mode the jump would take the demo
  // path and prove nothing about an empty selection.
  ASSERT_TRUE(store.live().isLiveMode().get());
  ASSERT_FALSE(store.live().selectedID().get());
  store.requestJump();
  EXPECT_EQ(store.notice().get(), "暂无可打开的进行中会话");
  EXPECT_TRUE(opened.empty());
}

TEST_F(AppStateTest, DemoToolsAreMarkedConnectedOnlyOnAChange) {
  CallbackHost host;
  AppState store{scheduler, defaults};
  store.setHost(host);
  NotifyCounter tools(store.connectedTools());
  store.connectAllToolsForDemo();
  store.connectAllToolsForDemo();
  EXPECT_EQ(tools.count, 1);  // the notice twice, the set once
  EXPECT_EQ(store.notice().get(), "已模拟配置 13 个连接器；没有扫描本机应用或安装 Hook");
  EXPECT_EQ(store.connectedTools().get(), DemoToolCatalog::connectableNameSet());

  // Removing Cursor is the second change. Zcode adds no third notification, because the set stays
  // as it was.
  store.setDemoToolConnected("Cursor", false);
  store.setDemoToolConnected("Zcode", true);  // not connectable: unchanged
  EXPECT_EQ(tools.count, 2);
  EXPECT_FALSE(store.connectedTools().get().contains("Cursor"));
  EXPECT_FALSE(store.connectedTools().get().contains("Zcode"));

  // Replaces the set instead of adding to it: the other connected tools go, and Cursor returns
  // although it was just removed.
  store.connectCommonToolsForDemo();
  EXPECT_EQ(store.connectedTools().get(), (std::set<std::string>{"Codex", "Cursor", "Gemini", "WorkBuddy"}));
}

}  // namespace
}  // namespace velmoran::state
