/*
 * Checks when a session's event becomes a desktop notification, and what the user is told when it
 * cannot. The reminder switch is consulted before the desktop is asked for permission, and a claim
 * on the event's key decides whether it was announced already. Claims answer through the
 * scheduler, so each test runs the pending work before it looks at the fake center or the store's
 * notice. The claim comes either from a real ledger file or from a stub that fails with a chosen
 * error.
 */
#include "app/local_notifications.h"

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "ledger/sqlite_store.h"
#include "support/fake_desktop_services.h"
#include "support/temp_home.h"

namespace velmoran::app {
namespace {

using app_test_support::event;
using app_test_support::session;
using fake_desktop_services::FakeNotificationCenter;
using ledger::AgentSessionState;
using ledger::StoreError;

class LocalNotificationsTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so `notifications` sees these switches change after its
  // construction. Tests that need another setting edit the preferences again.
  LocalNotificationsTest() {
    fx.preferences([](state::CompanionPreferences& p) {
      p.systemNotificationsEnabled = true;
      p.reminderEnabled = true;
    });
  }

  // Claims on a real ledger file, answering on the next turn of the main loop.
  ClaimNotification ledgerClaim(ledger::SQLiteStore& ledger) {
    // The claim itself is made at once and only its answer is queued. The returned function refers
    // to `ledger`, so it must not be called after the ledger is gone; the queued part holds just
    // the result and the callback.
    return [this, &ledger](std::string key, std::string kind, std::function<void(Result<bool, StoreError>)> done) {
      auto claimed = ledger.claimNotification(key, kind);
      fx.scheduler.post([claimed = std::move(claimed), done = std::move(done)] { done(claimed); });
    };
  }
  static Result<std::unique_ptr<ledger::SQLiteStore>, StoreError> openLedger(const std::string& path) {
    ledger::SQLiteStoreOptions options;
    options.databasePath = path;
    return ledger::SQLiteStore::open(std::move(options));
  }
  // Records nothing and ignores the key, so with this claim only the memory of `notifications` can
  // hold back a repeat.
  ClaimNotification failingClaim(StoreError error) {
    return [this, error](std::string, std::string, std::function<void(Result<bool, StoreError>)> done) {
      fx.scheduler.post([error, done = std::move(done)] { done(Err(error)); });
    };
  }

  app_test_support::StoreFixture fx;
  FakeNotificationCenter center{fx.scheduler};
  int expanded = 0;
  // The callback counts into `expanded`, which is declared earlier and so is ready before it.
  LocalNotifications notifications{center, fx.store, [this] { ++expanded; }};
  testing::TempHome home;
};

TEST_F(LocalNotificationsTest, SameEventAfterARestartIsAnnouncedOnce) {
  const auto failed = session("codex", "a", AgentSessionState::Failed);
  const auto path = home.path() + "/companion.sqlite";
  {
    // The block closes this ledger before the file is opened again below. The pending work runs
    // inside it, while the claims can still reach the ledger.
    auto ledger = openLedger(path);
    ASSERT_TRUE(ledger.ok());
    notifications.postSystemNotification(failed, event("codex", "e1"), ledgerClaim(**ledger));
    // Overlapping second delivery in the same run.
    notifications.postSystemNotification(failed, event("codex", "e1"), ledgerClaim(**ledger));
    fx.scheduler.runPending();
  }
  ASSERT_EQ(center.posted.size(), 1u);
  // The identifier starts with the provider and event id and ends with the session's state.
  EXPECT_EQ(center.posted[0].identifier, "codex:e1:sha256:" + std::string(64, 'a') + ":failed");
  EXPECT_EQ(center.posted[0].userInfo.at("sessionKey"), "codex:a");

  // A new process: the in-memory set is empty, the ledger's receipt holds.
  LocalNotifications restarted(center, fx.store, {});
  auto reopened = openLedger(path);
  ASSERT_TRUE(reopened.ok());
  restarted.postSystemNotification(failed, event("codex", "e1"), ledgerClaim(**reopened));
  fx.scheduler.runPending();
  // The center is shared by both instances, so one post in total means the restarted one added
  // none. The refused claim is no failure either: the notice stays empty.
  EXPECT_EQ(center.posted.size(), 1u);
  EXPECT_FALSE(fx.store.backendNotice().get());
}

// A read-only ledger cannot keep a receipt, yet the first pass still posts. The scheduler runs
// between the passes, so the second comes after the first has finished, not while it is under way.
TEST_F(LocalNotificationsTest, ReadOnlyLedgerStillAnnouncesOncePerProcess) {
  const auto completed = session("codex", "a", AgentSessionState::Completed);
  for (int i = 0; i < 2; ++i) {
    notifications.postSystemNotification(completed, event("codex", "e2"), failingClaim(StoreError::readOnly()));
    fx.scheduler.runPending();
  }
  EXPECT_EQ(center.posted.size(), 1u);
  EXPECT_FALSE(fx.store.backendNotice().get());
}

TEST_F(LocalNotificationsTest, FailuresBecomeTheBackendNotice) {
  // Unlike a read-only ledger, a failed query stops the post and is reported.
  notifications.postSystemNotification(session("codex", "a", AgentSessionState::Failed), event("codex", "e3"),
                                       failingClaim(StoreError::query("磁盘已满")));
  fx.scheduler.runPending();
  EXPECT_TRUE(center.posted.empty());
  EXPECT_EQ(fx.store.backendNotice().get(), "本机通知发送失败：" + StoreError::query("磁盘已满").description());

  center.postError = NotificationError{"服务不可用", "org.freedesktop.DBus.Error.ServiceUnknown"};
  // A new event id, so nothing remembered of e3 can decide the outcome. The claim's read-only
  // error lets the post go ahead, and the notice then carries the center's message without the
  // D-Bus error name.
  notifications.postSystemNotification(session("codex", "a", AgentSessionState::Failed), event("codex", "e4"),
                                       failingClaim(StoreError::readOnly()));
  fx.scheduler.runPending();
  EXPECT_EQ(fx.store.backendNotice().get(), "本机通知发送失败：服务不可用");
}

TEST_F(LocalNotificationsTest, NothingWithoutPermissionOrWithTheSwitchesOff) {
  const auto failed = session("codex", "a", AgentSessionState::Failed);
  // Provisional permission is not enough to post.
  center.authorization = NotificationAuthorization::Provisional;
  notifications.postSystemNotification(failed, event("codex", "e5"), failingClaim(StoreError::readOnly()));
  fx.scheduler.runPending();
  EXPECT_TRUE(center.posted.empty());

  center.authorization = NotificationAuthorization::Authorized;
  // The system notification switch stays on, so the reminder switch alone stops e6.
  fx.preferences([](state::CompanionPreferences& p) { p.reminderEnabled = false; });
  notifications.postSystemNotification(failed, event("codex", "e6"), failingClaim(StoreError::readOnly()));
  fx.scheduler.runPending();
  EXPECT_TRUE(center.posted.empty());
  EXPECT_EQ(center.authorizationQueries, 1);  // the switch stops it before asking the desktop
}

TEST_F(LocalNotificationsTest, SoundFollowsTheSoundSwitch) {
  // Edits the preferences in place; the two switches set by the constructor stay on, or nothing
  // would be posted.
  fx.preferences([](state::CompanionPreferences& p) { p.soundEnabled = true; });
  notifications.postSystemNotification(session("codex", "a", AgentSessionState::Failed), event("codex", "e7"),
                                       failingClaim(StoreError::readOnly()));
  fx.scheduler.runPending();
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_TRUE(center.posted[0].playSound);
}

TEST_F(LocalNotificationsTest, AClickExpandsTheIslandWithOrWithoutASession) {
  ASSERT_TRUE(center.activate);
  // The store was given no such session, and the second click carries no session key at all. Both
  // expand the island directly, without a turn of the scheduler.
  center.activate({{"sessionKey", "codex:gone"}});
  center.activate({{"quotaProvider", "codex"}, {"quotaWindow", "primary"}});
  EXPECT_EQ(expanded, 2);
}

}  // namespace
}  // namespace velmoran::app
