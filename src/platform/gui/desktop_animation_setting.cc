#include "platform/gui/desktop_animation_setting.h"

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusVariant>

namespace velmoran {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString kKey = QStringLiteral("enable-animations");

// The portal wraps a value in one or two variants depending on its version.
std::optional<bool> boolOf(QVariant value) {
  for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>();
       ++depth) {
    value = qvariant_cast<QDBusVariant>(value).variant();
  }
  if (value.typeId() != QMetaType::Bool) return std::nullopt;
  return value.toBool();
}

}  // namespace

DesktopAnimationSetting::DesktopAnimationSetting(QDBusConnection connection,
                                                 std::function<void(bool animationsEnabled)> changed, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), changed_(std::move(changed)) {
  if (!connection_.isConnected()) return;
  connection_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(onSettingChanged(QDBusMessage)));
  QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  read << kNamespace << kKey;
  auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(read, kCallTimeoutMillis), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    if (const auto enabled = boolOf(reply.arguments().first())) changed_(*enabled);
  });
}

void DesktopAnimationSetting::onSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  if (arguments.size() < 3 || arguments[0].toString() != kNamespace || arguments[1].toString() != kKey) return;
  if (const auto enabled = boolOf(arguments[2])) changed_(*enabled);
}

}  // namespace velmoran
