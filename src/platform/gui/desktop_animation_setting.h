#pragma once

#include <functional>

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>

namespace velmoran {

// The desktop's "enable animations" switch, read through the freedesktop
// settings portal (namespace org.gnome.desktop.interface, key
// enable-animations) of a session bus and followed while it changes. A
// missing portal, a desktop without the key or a value that is not a
// Boolean just never reports. A QObject of the main thread; its parent owns
// it.
class DesktopAnimationSetting final : public QObject {
 public:
  // `changed` is called with the switch's value once it has been read and
  // again on every change the portal announces.
  DesktopAnimationSetting(QDBusConnection connection, std::function<void(bool animationsEnabled)> changed,
                          QObject* parent);
};

}  // namespace velmoran
