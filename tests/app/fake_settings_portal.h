#pragma once

#include <map>
#include <utility>

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>
#include <gtest/gtest.h>

#include "app_test_support.h"
#include "support/desktop_session.h"

namespace velmoran::fake_settings_portal {

inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The desktop's settings portal as far as Read goes: a known key answers its
// value wrapped twice in variants, as the portal's first version does, and
// any other key is not found.
class FakeSettingsPortal final : public QDBusVirtualObject {
 public:
  std::map<std::pair<QString, QString>, QVariant> values;  // (namespace, key) → value

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QList<QVariant> arguments = message.arguments();
    const auto found = arguments.size() == 2 ? values.find({arguments[0].toString(), arguments[1].toString()})
                                             : values.end();
    if (message.member() != QStringLiteral("Read") || found == values.end()) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("Requested setting not found")));
      return true;
    }
    const QVariant inner = QVariant::fromValue(QDBusVariant(found->second));
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }
};

// Announces a changed value as the portal does, from `bus`.
inline bool announce(QDBusConnection& bus, const QString& nameSpace, const QString& key, const QVariant& value) {
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
  signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
  return bus.send(signal);
}

// A private session bus with the fake portal registered under its
// well-known name; readers connect with connect("reader").
class PortalBusTest : public ::testing::Test {
 protected:
  PortalBusTest() : desktop(desktop_session::PrivateDesktop::Options{true, false, false}) {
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
  // Returns once the portal has answered the reads `reader` sent so far: a
  // read of its own on the same connection is answered after them.
  void awaitEarlierReads(QDBusConnection reader) {
    bool answered = false;
    QDBusMessage probe = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), kPath,
                                                        kInterface, QStringLiteral("Read"));
    probe << QStringLiteral("x") << QStringLiteral("y");
    auto* watcher = new QDBusPendingCallWatcher(reader.asyncCall(probe), nullptr);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [&answered](QDBusPendingCallWatcher* call) {
      answered = true;
      call->deleteLater();
    });
    ASSERT_TRUE(app_test_support::runEventsUntil([&] { return answered; }));
  }
  void announce(const QString& nameSpace, const QString& key, const QVariant& value) {
    ASSERT_TRUE(fake_settings_portal::announce(portalBus, nameSpace, key, value));
  }

  desktop_session::PrivateDesktop desktop;
  FakeSettingsPortal portal;
  QDBusConnection portalBus{QStringLiteral("unset")};
};

}  // namespace velmoran::fake_settings_portal
