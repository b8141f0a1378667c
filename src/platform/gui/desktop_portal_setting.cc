/*
 * Delivers one portal value to a callback by two routes: the reply to a single Read call and the
 * SettingChanged signal. Both strip the variant wrapping first and then call `changed_`, which
 * must not be empty.
 */
#include "platform/gui/desktop_portal_setting.h"

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusVariant>

namespace velmoran {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The portal wraps a value in one or two variants depending on its version.
QVariant unwrapped(QVariant value) {
  // Each turn removes one layer: a uint 1 inside two variants takes two turns. The limit of three
  // keeps the loop bounded, and a bare value passes through untouched.
  for (int depth = 0; depth < 3 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth) {
    value = qvariant_cast<QDBusVariant>(value).variant();
  }
  return value;
}

}  // namespace

DesktopPortalSetting::DesktopPortalSetting(QDBusConnection connection, QString nameSpace, QString key,
                                           std::function<void(const QVariant& value)> changed, QObject* parent)
    : QObject(parent),
      connection_(std::move(connection)),
      nameSpace_(std::move(nameSpace)),
      key_(std::move(key)),
      changed_(std::move(changed)) {
  // Without a bus nothing is subscribed or asked, and the callback stays silent.
  if (!connection_.isConnected()) return;
  // Subscribed before the Read is sent, so a change made while that is under way is not missed.
  connection_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(onSettingChanged(QDBusMessage)));
  QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  read << nameSpace_ << key_;
  auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(read, kCallTimeoutMillis), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    changed_(unwrapped(reply.arguments().first()));
  });
}

void DesktopPortalSetting::onSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  // The signal announces every setting of the portal with namespace, key and value, so others are
  // filtered out here.
  if (arguments.size() < 3 || arguments[0].toString() != nameSpace_ || arguments[1].toString() != key_) return;
  changed_(unwrapped(arguments[2]));
}

}  // namespace velmoran
