/*
 * Reduces the portal's colour-scheme value to a bool, keeps the latest and passes it on.
 */
#include "platform/gui/desktop_color_scheme.h"

#include "platform/gui/desktop_portal_setting.h"

namespace velmoran {

DesktopColorScheme::DesktopColorScheme(QDBusConnection connection, std::function<void(bool prefersDark)> changed,
                                       QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  new DesktopPortalSetting(
      std::move(connection), QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
      [this](const QVariant& value) {
        // The portal sends an unsigned 32-bit number; only 1 means dark.
        const bool isNumber = value.typeId() == QMetaType::UInt || value.typeId() == QMetaType::Int;
        // The type check matters because toUInt() would also turn the text "1" into 1. The field
        // is set before the callback, so prefersDark() already agrees inside it.
        prefersDark_ = isNumber && value.toUInt() == 1;
        if (changed_) changed_(prefersDark_);
      },
      this);
}

}  // namespace velmoran
