#pragma once

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtDBus/QDBusConnection>

class QDBusMessage;

namespace velmoran {

// One value of the freedesktop settings portal (org.freedesktop.portal.Settings)
// on a session bus, read once and followed while it changes. Every call is
// asynchronous with a deadline, so a missing portal or a desktop without
// the key just never reports. A QObject of the main thread; its parent owns
// it.
class DesktopPortalSetting final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kCallTimeoutMillis = 2000;

  // `changed` is called with the value, out of the variants the portal wraps
  // it in, once it has been read and again on every change announced for
  // `nameSpace` and `key`.
  DesktopPortalSetting(QDBusConnection connection, QString nameSpace, QString key,
                       std::function<void(const QVariant& value)> changed, QObject* parent);

 private Q_SLOTS:
  void onSettingChanged(const QDBusMessage& message);

 private:
  QDBusConnection connection_;
  QString nameSpace_;
  QString key_;
  std::function<void(const QVariant&)> changed_;
};

}  // namespace velmoran
