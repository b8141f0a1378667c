/*
 * Passes one portal setting on as a plain bool. The DesktopPortalSetting is created as a child of
 * this object, which ends the reports when it is destroyed. `changed` is called unchecked and so
 * must not be empty.
 */
#include "platform/gui/desktop_animation_setting.h"

#include "platform/gui/desktop_portal_setting.h"

namespace velmoran {

DesktopAnimationSetting::DesktopAnimationSetting(QDBusConnection connection,
                                                 std::function<void(bool animationsEnabled)> changed, QObject* parent)
    : QObject(parent) {
  new DesktopPortalSetting(
      std::move(connection), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
      [changed = std::move(changed)](const QVariant& value) {
        if (value.typeId() == QMetaType::Bool) changed(value.toBool());
      },
      this);
}

}  // namespace velmoran
