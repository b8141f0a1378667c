#pragma once

#include <functional>

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>

namespace velmoran {

// The desktop's colour-scheme preference, read through the freedesktop
// settings portal (namespace org.freedesktop.appearance, key color-scheme)
// of a session bus and followed while it changes: 1 asks for dark, 2 for
// light, 0 (no preference) and anything else counts as light. Until the
// portal has answered, and when there is none, the preference is light.
// A QObject of the main thread; its parent owns it.
class DesktopColorScheme final : public QObject {
 public:
  // `changed`, when given, is called with each value read or announced.
  DesktopColorScheme(QDBusConnection connection, std::function<void(bool prefersDark)> changed, QObject* parent);

  // The latest value read; false before the first.
  bool prefersDark() const { return prefersDark_; }

 private:
  bool prefersDark_ = false;
  std::function<void(bool)> changed_;
};

}  // namespace velmoran
