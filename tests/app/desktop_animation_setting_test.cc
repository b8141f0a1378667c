#include "platform/gui/desktop_animation_setting.h"

#include <gtest/gtest.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>

#include <optional>
#include <vector>

#include "app_test_support.h"
#include "support/desktop_session.h"

namespace velmoran {
namespace {

using app_test_support::runEventsUntil;
using desktop_session::PrivateDesktop;

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The desktop's settings portal as far as the animation switch goes: Read
// answers the value wrapped twice in variants, as the portal's first
// version does, and anything else is unknown.
class FakeSettingsPortal final : public QDBusVirtualObject {
 public:
  std::optional<bool> animations;  // none: the desktop has no such key

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QList<QVariant> arguments = message.arguments();
    if (message.member() != QStringLiteral("Read") || arguments.size() != 2 ||
        arguments[0].toString() != QStringLiteral("org.gnome.desktop.interface") ||
        arguments[1].toString() != QStringLiteral("enable-animations") || !animations) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("Requested setting not found")));
      return true;
    }
    const QVariant inner = QVariant::fromValue(QDBusVariant(*animations));
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }
};

class DesktopAnimationSettingTest : public ::testing::Test {
 protected:
  DesktopAnimationSettingTest() : desktop(PrivateDesktop::Options{true, false, false}) {
    app_test_support::qtApplication();
  }
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error;
    portalBus = connect("portal");
    ASSERT_TRUE(portalBus.registerVirtualObject(kPath, &portal));
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  }
  void TearDown() override {
    // Named connections outlive the test's bus otherwise and would be reused.
    for (const char* name : {"portal", "reader"}) QDBusConnection::disconnectFromBus(QString::fromLatin1(name));
  }
  QDBusConnection connect(const char* name) {
    return QDBusConnection::connectToBus(QString::fromStdString(desktop.busAddress), QString::fromLatin1(name));
  }
  void announce(const QString& ns, const QString& key, bool value) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    signal << ns << key << QVariant::fromValue(QDBusVariant(value));
    ASSERT_TRUE(portalBus.send(signal));
  }

  PrivateDesktop desktop;
  FakeSettingsPortal portal;
  QDBusConnection portalBus{QStringLiteral("unset")};
};

TEST_F(DesktopAnimationSettingTest, ReadsTheSwitchAndFollowsItsChanges) {
  portal.animations = false;
  std::vector<bool> seen;
  DesktopAnimationSetting setting(connect("reader"), [&](bool enabled) { seen.push_back(enabled); }, nullptr);
  ASSERT_TRUE(runEventsUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<bool>{false});

  announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("font-name"), true);  // another key
  announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), true);
  ASSERT_TRUE(runEventsUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(DesktopAnimationSettingTest, ADesktopWithoutTheKeyReportsNothing) {
  std::vector<bool> seen;
  bool answered = false;
  DesktopAnimationSetting setting(connect("reader"), [&](bool enabled) { seen.push_back(enabled); }, nullptr);
  // A second read on the same bus shows when the first one has been answered.
  QDBusMessage probe = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), kPath,
                                                      kInterface, QStringLiteral("Read"));
  probe << QStringLiteral("x") << QStringLiteral("y");
  auto* watcher = new QDBusPendingCallWatcher(connect("reader").asyncCall(probe), nullptr);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [&answered](QDBusPendingCallWatcher* call) {
    answered = true;
    call->deleteLater();
  });
  ASSERT_TRUE(runEventsUntil([&] { return answered; }));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace velmoran
