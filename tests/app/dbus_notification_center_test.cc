/*
 * Tests the notification center against a notification service on a private session bus, taking
 * the bus monitor's output as the record of what was really sent. The fixture starts a new desktop
 * for each test, and each test opens its own connection to it. Answers arrive through Qt's event
 * loop, so a test starts its calls, runs events until the answer or the monitor line is there, and
 * only then checks counts. The last test runs the same fixture with no service on the bus.
 */
#include "platform/gui/dbus_notification_center.h"

#include <gtest/gtest.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include <atomic>

#include "app/local_notifications.h"
#include "app_test_support.h"
#include "ledger/sqlite_store.h"
#include "platform/clock.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

using app_test_support::runEventsUntil;
using desktop_session::PrivateDesktop;

// Counts lines, not occurrences, and matches substrings, so a needle that is part of another title
// counts that title as well.
int countLines(PrivateDesktop& desktop, const std::string& needle) {
  int n = 0;
  for (const auto& line : desktop.monitor()->lines()) n += line.find(needle) != std::string::npos;
  return n;
}

class DBusNotificationCenterTest : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT, so a desktop that failed to start is reported by SetUp(),
  // which then keeps the test body from running.
  explicit DBusNotificationCenterTest(PrivateDesktop::Options options = {}) : desktop(options) {
    app_test_support::qtApplication();
  }
  void SetUp() override { ASSERT_TRUE(desktop.ok()) << desktop.error; }
  // Qt keeps connections by name across the tests of one process. Each test needs a name of its
  // own, or it could be handed a connection to an earlier test's bus.
  QDBusConnection connect(const char* name) {
    return QDBusConnection::connectToBus(QString::fromStdString(desktop.busAddress), QString::fromLatin1(name));
  }

  PrivateDesktop desktop;
};

TEST_F(DBusNotificationCenterTest, AStateChangeIsPostedOncePerKeyToTheRealDaemon) {
  auto bus = connect("post");
  ASSERT_TRUE(bus.isConnected());
  DBusNotificationCenter center(bus, SystemClock::shared(), nullptr);
  app_test_support::StoreFixture fx;
  fx.preferences([](state::CompanionPreferences& p) { p.systemNotificationsEnabled = true; });
  app::LocalNotifications notifications(center, fx.store, {});
  testing::TempHome home;
  ledger::SQLiteStoreOptions options;
  options.databasePath = home.path() + "/companion.sqlite";
  auto ledger = ledger::SQLiteStore::open(std::move(options));
  ASSERT_TRUE(ledger.ok());
  // The claim is made in the ledger at once, but its answer is delivered by a zero timer, so
  // `done` runs from the event loop and not inside the call. The result is moved into the timer's
  // closure because it has to outlive this function.
  const app::ClaimNotification claim = [&](std::string key, std::string kind, auto done) {
    auto claimed = (*ledger)->claimNotification(key, kind);
    QTimer::singleShot(0, [claimed = std::move(claimed), done = std::move(done)] { done(claimed); });
  };

  auto session = app_test_support::session("codex", "a", ledger::AgentSessionState::WaitingApproval);
  const auto event = app_test_support::event("codex", "e1");
  notifications.postSystemNotification(session, event, claim);
  notifications.postSystemNotification(session, event, claim);
  // Both calls ask the bus for the service's owner; the second stops at the
  // handled key right after its answer, before the first one posts. The
  // monitor prints a call's header before its arguments, so wait for the title.
  ASSERT_TRUE(runEventsUntil([&] { return countLines(desktop, "Codex 有审批等你处理") > 0; }));
  // Two owner lookups show that both calls got as far as the bus; the single Notify below shows
  // that only one of them posted.
  EXPECT_EQ(countLines(desktop, "member=GetNameOwner"), 2);
  EXPECT_EQ(countLines(desktop, "Codex 有审批等你处理"), 1);
  EXPECT_EQ(countLines(desktop, "member=Notify"), 1);
  EXPECT_FALSE(fx.store.backendNotice().get());
  // The key has to equal the one built for the event above, down to the 64-digit hash and the
  // kind. If the two differed, this claim would be a new one, return true and fail the test.
  auto claimedAgain = (*ledger)->claimNotification(
      "codex:e1:sha256:" + std::string(64, 'a') + ":approval", "approval");
  ASSERT_TRUE(claimedAgain.ok());
  EXPECT_FALSE(claimedAgain.value());  // claimed in the ledger before it was posted
}

TEST_F(DBusNotificationCenterTest, BodiesAreEscapedAndReminderFiresAtItsTime) {
  auto bus = connect("schedule");
  DBusNotificationCenter center(bus, SystemClock::shared(), nullptr);
  bool posted = false;
  // The flag is set only by a successful result, so a refused post shows up as a wait that runs
  // out.
  center.post({"id-1", "标题", "a <b>&", {}, false}, [&](Result<void, NotificationError> r) { posted = r.ok(); });
  ASSERT_TRUE(runEventsUntil([&] { return posted; }));
  // The monitor writes what it saw in its own time.
  EXPECT_TRUE(runEventsUntil([&] { return countLines(desktop, "a &lt;b&gt;&amp;") >= 1; }));

  // Both reminders take their time from this one instant, which makes them due together, 300 ms
  // later.
  const Instant now = SystemClock::shared().now();
  int answered = 0;
  const auto done = [&](Result<void, NotificationError> r) { answered += r.ok(); };
  center.schedule("quota-reset:codex:primary", "Codex 5小时已重置", "到时间了", now.plusSeconds(0.3), done);
  center.schedule("quota-reset:codex:secondary", "不应出现", "x", now.plusSeconds(0.3), done);
  center.schedule("past", "也不应出现", "x", now.plusSeconds(-1), done);
  // The cancellation comes before the event loop runs again, so no timer event can be handled in
  // between.
  center.cancelPending({"quota-reset:codex:secondary"});
  ASSERT_TRUE(runEventsUntil([&] { return countLines(desktop, "Codex 5小时已重置") > 0; }));
  // All three calls report success, the cancelled and the past one included: the result does not
  // tell whether a reminder will be shown.
  EXPECT_EQ(answered, 3);
  const Instant fired = SystemClock::shared().now();
  EXPECT_GE(fired.millis, now.plusSeconds(0.3).millis);
  // The cancelled reminder was due together with the one that fired.
  EXPECT_EQ(countLines(desktop, "不应出现"), 0);
  EXPECT_EQ(countLines(desktop, "Codex 5小时已重置"), 1);
}

TEST_F(DBusNotificationCenterTest, AClickCountsOnlyFromTheServiceForOurIds) {
  auto bus = connect("click");
  DBusNotificationCenter center(bus, SystemClock::shared(), nullptr);
  std::vector<std::string> clicked;
  center.setActivationHandler([&](const std::map<std::string, std::string>& info) { clicked.push_back(info.at("sessionKey")); });
  bool posted = false;
  center.post({"id-1", "t", "b", {{"sessionKey", "codex:a"}}, false}, [&](auto r) { posted = r.ok(); });
  ASSERT_TRUE(runEventsUntil([&] { return posted; }));

  // Another client on the bus claims a click on our notification.
  auto other = connect("forger");
  // The test does not learn which id the service gave the notification, so it tries 0 to 3.
  for (uint id = 0; id < 4; ++id) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                             QStringLiteral("org.freedesktop.Notifications"),
                                             QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    other.send(signal);
  }
  // Waiting for all four in the monitor makes sure that the signals really crossed the bus;
  // otherwise an empty list of clicks would prove nothing.
  ASSERT_TRUE(runEventsUntil([&] { return countLines(desktop, "member=ActionInvoked") >= 4; }));
  // A round trip on our connection: its answer comes after the signals.
  std::optional<NotificationAuthorization> status;
  center.authorizationStatus([&](NotificationAuthorization s) { status = s; });
  ASSERT_TRUE(runEventsUntil([&] { return status.has_value(); }));
  // The signals had the right path, interface and member, so the sender is what sets them apart
  // from a click reported by the service.
  EXPECT_TRUE(clicked.empty());
  QDBusConnection::disconnectFromBus(QStringLiteral("forger"));
}

class MissingServiceTest : public DBusNotificationCenterTest {
 protected:
  // The options go through the base constructor because the desktop is already started when this
  // class's own body runs.
  MissingServiceTest() : DBusNotificationCenterTest({true, false, false}) {}
};

// With no service nothing was refused: the status is "not asked yet", and
// asking or posting fails saying that no service runs.
TEST_F(MissingServiceTest, ReportsNotAskedAndNoServiceWithoutHanging) {
  auto bus = connect("missing");
  DBusNotificationCenter center(bus, SystemClock::shared(), nullptr);
  std::optional<NotificationAuthorization> status;
  std::optional<Result<bool, NotificationError>> asked;
  std::optional<Result<void, NotificationError>> posted;
  center.authorizationStatus([&](NotificationAuthorization s) { status = s; });
  center.requestAuthorization([&](Result<bool, NotificationError> r) { asked = std::move(r); });
  center.post({"id", "t", "b", {}, false}, [&](Result<void, NotificationError> r) { posted = std::move(r); });
  // The three requests are pending at the same time, and the wait ends only when each has been
  // answered.
  ASSERT_TRUE(runEventsUntil([&] { return status && asked && posted; }));
  EXPECT_EQ(*status, NotificationAuthorization::NotDetermined);
  for (const NotificationError& error : {asked->error(), posted->error()}) {
    EXPECT_EQ(error.code, NotificationError::Code::NoService) << error.detail;
    EXPECT_EQ(error.description(), "未检测到通知服务");
  }
}

}  // namespace
}  // namespace velmoran
