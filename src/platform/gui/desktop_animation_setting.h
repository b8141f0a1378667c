#pragma once

#include <functional>

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>

class QDBusMessage;

namespace velmoran {

// The desktop's "enable animations" switch, read through the freedesktop
// settings portal (namespace org.gnome.desktop.interface, key
// enable-animations) of a session bus and followed while it changes. Every
// call is asynchronous with a deadline, so a missing portal or a desktop
// without the key just never reports. A QObject of the main thread; its
// parent owns it.
class DesktopAnimationSetting final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kCallTimeoutMillis = 2000;

  // `changed` is called with the switch's value once it has been read and
  // again on every change the portal announces.
  DesktopAnimationSetting(QDBusConnection connection, std::function<void(bool animationsEnabled)> changed,
                          QObject* parent);

 private Q_SLOTS:
  void onSettingChanged(const QDBusMessage& message);

 private:
  QDBusConnection connection_;
  std::function<void(bool)> changed_;
};

}  // namespace velmoran
