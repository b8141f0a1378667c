/*
 * Covers quota reminders at two levels: the planner's pure functions, which turn quota inputs into
 * windows, keys and texts, and QuotaReminders, which schedules reset reminders and posts low-quota
 * notifications from them. The second part runs on a manual scheduler with a fake notification
 * centre, so authorization, claims and posts advance when a test calls runPending. A low-quota
 * post first claims its key, and the claim's answer decides whether it goes out.
 */
#include "app/quota_reminders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app_test_support.h"
#include "support/fake_desktop_services.h"

namespace velmoran::app {
namespace {

using fake_desktop_services::FakeNotificationCenter;
using ledger::StoreError;

TEST(QuotaReminderPlannerTest, WindowsLabelsAndKeys) {
  QuotaReminderInputs inputs;
  inputs.observedAt = Instant::fromMillis(1'740'816'930'250);
  inputs.primaryRemainingPercent = 10;
  inputs.primaryWindowMinutes = 300;
  inputs.primaryResetAt = Instant::fromMillis(1'740'820'000'999);
  inputs.secondaryRemainingPercent = 11;
  inputs.secondaryWindowMinutes = 10080;
  const auto windows = QuotaReminderPlanner::currentWindows(inputs);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "Codex 5小时");
  EXPECT_EQ(windows[1].label, "Codex 7天");
  EXPECT_EQ(QuotaReminderPlanner::resetIdentifier(windows[1]), "quota-reset:codex:secondary");
  EXPECT_EQ(QuotaReminderPlanner::resetTitle(windows[0]), "Codex 5小时已重置");
  EXPECT_EQ(QuotaReminderPlanner::resetBody(windows[0]), "Codex 5小时额度已到重置时间。");
  // The threshold is inclusive: 10 percent left at a threshold of 10 is low, 11 is not.
  EXPECT_TRUE(QuotaReminderPlanner::isLow(windows[0], 10));
  EXPECT_FALSE(QuotaReminderPlanner::isLow(windows[1], 10));
  const auto low = QuotaReminderPlanner::lowQuotaRequest(windows[0], true);
  // The key ends in the reset time in whole seconds, with the fraction dropped: 1'740'820'000'999
  // ms gives 1740820000.
  EXPECT_EQ(low.identifier, "quota-low:codex:primary:1740820000");
  EXPECT_EQ(low.title, "Codex 5小时不足");
  EXPECT_EQ(low.body, "剩余额度约 10%，已达到你设置的余量提醒阈值。");
  EXPECT_EQ(low.userInfo, (std::map<std::string, std::string>{{"quotaProvider", "codex"}, {"quotaWindow", "primary"}}));

  // The percentages are still filled in, so the switch alone empties the list.
  inputs.quotaEnabled = false;
  EXPECT_TRUE(QuotaReminderPlanner::currentWindows(inputs).empty());
}

TEST(QuotaReminderPlannerTest, WithoutAResetTimeTheMarkerIsTheLocalDay) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer. Whether TZ was set at all is kept in
  // the pointer's nullness, so that it can be unset again at the end.
  const std::string previous = saved ? saved : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  QuotaReminderWindow window{"codex", "primary", "Codex 5小时", 5, std::nullopt,
                             Instant::fromMillis(1'740'816'930'250)};  // 2025-03-01 16:15:30 in Shanghai
  const std::string morning = QuotaReminderPlanner::lowQuotaKey(window);
  window.observedAt = window.observedAt.plusSeconds(7 * 3600);  // 23:15 the same day
  EXPECT_EQ(QuotaReminderPlanner::lowQuotaKey(window), morning);
  EXPECT_EQ(morning, "quota-low:codex:primary:1740758400");  // 2025-03-01 00:00 +08:00
  // Now 00:15:30 on 2 March in Shanghai, so the local day starts 86400 seconds later and the
  // marker changes with it.
  window.observedAt = window.observedAt.plusSeconds(3600);  // past midnight
  EXPECT_NE(QuotaReminderPlanner::lowQuotaKey(window), morning);
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The starting state yields one reminder of each kind: the primary window has 8 percent left and
// resets in an hour, while the secondary has 40 percent left and a reset time already past. Tests
// change inputs and settings between syncs to move away from it.
class QuotaRemindersTest : public ::testing::Test {
 protected:
  QuotaRemindersTest() {
    const Instant now = fx.scheduler.clock().now();
    inputs.observedAt = now;
    inputs.primaryRemainingPercent = 8;
    inputs.primaryWindowMinutes = 300;
    inputs.primaryResetAt = now.plusSeconds(3600);
    inputs.secondaryRemainingPercent = 40;
    inputs.secondaryWindowMinutes = 10080;
    inputs.secondaryResetAt = now.plusSeconds(-60);  // already passed
    settings.systemNotificationsEnabled = true;
    settings.notifyOnQuotaReset = true;
    settings.notifyOnQuotaLow = true;
    // Stands in for the ledger's record of sent reminders. The receipt is stored at once, and
    // insert's second is true just for a new key, so a repeated key is answered with false. The
    // answer itself is posted, which leaves a gap between asking and hearing back, and claimError
    // is read only when that answer runs.
    reminders.setClaim([this](std::string key, std::string kind, std::function<void(Result<bool, StoreError>)> done) {
      claims.push_back(key + "|" + kind);
      const bool first = receipts.insert(key).second;
      fx.scheduler.post([this, first, done = std::move(done)] {
        if (claimError) return done(Err(*claimError));
        done(first);
      });
    });
  }

  app_test_support::StoreFixture fx;
  FakeNotificationCenter center{fx.scheduler};
  LocalNotifications notifications{center, fx.store, {}};
  QuotaReminderInputs inputs;
  QuotaReminderSettings settings;
  std::vector<std::string> notices;
  std::set<std::string> receipts;
  std::vector<std::string> claims;
  std::optional<StoreError> claimError;
  // Declared last because it is built from the members above and must be destroyed before them.
  // The lambdas read inputs and settings when called, so a test's later changes reach the next
  // sync.
  QuotaReminders reminders{notifications, fx.scheduler.clock(), [this] { return inputs; }, [this] { return settings; },
                           [this](std::string notice) { notices.push_back(std::move(notice)); }};
};

TEST_F(QuotaRemindersTest, SchedulesFutureResetsAndPostsLowQuotaOncePerCycle) {
  reminders.sync(true);
  fx.scheduler.runPending();
  ASSERT_EQ(center.pending.size(), 1u);  // the secondary reset has passed
  EXPECT_EQ(center.pending[0].identifier, "quota-reset:codex:primary");
  EXPECT_EQ(center.pending[0].at, *inputs.primaryResetAt);
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(claims, std::vector<std::string>{"quota-low:codex:primary:" +
                                             std::to_string(inputs.primaryResetAt->millis / 1000) + "|quota_low"});

  reminders.sync(true);  // a second refresh in the same cycle
  fx.scheduler.runPending();
  EXPECT_EQ(center.posted.size(), 1u);

  // The reset time is part of the low-quota key, so moving it makes a new key that no receipt
  // covers, and the same 8 percent is announced again.
  inputs.primaryResetAt = inputs.primaryResetAt->plusSeconds(18000);  // the next cycle
  reminders.sync(true);
  fx.scheduler.runPending();
  EXPECT_EQ(center.posted.size(), 2u);
  EXPECT_TRUE(notices.empty());
}

TEST_F(QuotaRemindersTest, LowQuotaOnlyAfterAnOnlineRefresh) {
  reminders.sync(false);
  fx.scheduler.runPending();
  // The primary window is low here too; passing false to sync holds back the low-quota post but
  // not the reset reminder.
  EXPECT_TRUE(center.posted.empty());
  EXPECT_EQ(center.pending.size(), 1u);
}

TEST_F(QuotaRemindersTest, SwitchingOffCancelsBeforeAskingTheDesktop) {
  reminders.sync(false);
  fx.scheduler.runPending();
  settings.systemNotificationsEnabled = false;
  reminders.sync(false);  // no runPending: the cancel is immediate
  EXPECT_TRUE(center.pending.empty());
  // The one query belongs to the first sync; the switched-off sync adds none.
  EXPECT_EQ(center.authorizationQueries, 1);
}

TEST_F(QuotaRemindersTest, AnEarlierRunsReceiptPostsNothingAndAReadOnlyLedgerStillPosts) {
  // Seeds the key the coming sync will claim, as if a previous run had posted it. The claim then
  // answers false, which is not an error and so gives no notice.
  receipts.insert(QuotaReminderPlanner::lowQuotaKey(QuotaReminderPlanner::currentWindows(inputs)[0]));
  reminders.sync(true);
  fx.scheduler.runPending();
  EXPECT_TRUE(center.posted.empty());
  EXPECT_TRUE(notices.empty());

  // A separate instance that has handled no key yet, with its own claim function that never
  // consults receipts.
  QuotaReminders fresh{notifications, fx.scheduler.clock(), [this] { return inputs; }, [this] { return settings; },
                       [](std::string) {}};
  inputs.primaryResetAt = inputs.primaryResetAt->plusSeconds(60);
  claimError = StoreError::readOnly();
  fresh.setClaim([this](std::string, std::string, std::function<void(Result<bool, StoreError>)> done) {
    fx.scheduler.post([this, done = std::move(done)] { done(Err(*claimError)); });
  });
  fresh.sync(true);
  fx.scheduler.runPending();
  // The claim would fail as read-only again and receipts play no part, so the count staying at one
  // rests on what this instance remembers from its first sync.
  fresh.sync(true);
  fx.scheduler.runPending();
  EXPECT_EQ(center.posted.size(), 1u);
}

TEST_F(QuotaRemindersTest, FailuresBecomeNoticesAndTheLoopGoesOn) {
  // Makes both windows low, so two claims are made and both fail. Only the primary has a future
  // reset to schedule, which gives three notices in all: one for scheduling, then one per claim.
  inputs.secondaryRemainingPercent = 5;
  claimError = StoreError::query("坏了");
  center.scheduleError = NotificationError{"排程失败", {}};
  reminders.sync(true);
  fx.scheduler.runPending();
  EXPECT_EQ(notices, (std::vector<std::string>{"无法排程额度重置提醒：排程失败",
                                               "无法记录额度提醒去重状态：" + StoreError::query("坏了").description(),
                                               "无法记录额度提醒去重状态：" + StoreError::query("坏了").description()}));
}

TEST_F(QuotaRemindersTest, ANewerSyncWinsOverOneSuspendedInSchedule) {
  reminders.sync(true);
  // Let the first run reach schedule(): authorization answers, schedule is queued.
  fx.scheduler.runPending();
  // Emptied so that the reminder counted at the end must come from the later runs.
  center.pending.clear();
  const int scheduledBefore = center.scheduleCalls;

  // Run A asks for permission; its answer runs first and calls schedule(),
  // then run B starts while A waits for that answer.
  reminders.sync(true);
  QuotaReminders* r = &reminders;
  bool startedB = false;
  fx.scheduler.post([r, &startedB] {
    r->sync(true);
    startedB = true;
  });
  fx.scheduler.runPending();
  EXPECT_TRUE(startedB);
  EXPECT_GE(reminders.generation(), 4u);  // A, B and the one A started after its stale schedule
  EXPECT_GT(center.scheduleCalls, scheduledBefore);
  ASSERT_EQ(center.pending.size(), 1u);   // only one reminder per window survives
  EXPECT_EQ(center.posted.size(), 1u);    // low quota once, by one run only
}

}  // namespace
}  // namespace velmoran::app
