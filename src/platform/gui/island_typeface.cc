/*
 * Builds a list of preferred font families, best first, and makes it the application's font.
 */
#include "platform/gui/island_typeface.h"

#include <QtGui/QFont>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>

namespace velmoran {

void IslandTypeface::install() {
  // Simplified Chinese faces that carry Latin glyphs too, best first.
  const QStringList wanted = {QString::fromLatin1(kFamily), QStringLiteral("Source Han Sans SC"),
                              QStringLiteral("Noto Sans SC"), QStringLiteral("WenQuanYi Micro Hei"),
                              QStringLiteral("Droid Sans Fallback")};
  QStringList installed;
  for (const QString& family : wanted) {
    if (QFontDatabase::hasFamily(family)) installed << family;
  }
  if (installed.isEmpty()) return;
  // Starts from the current font and swaps only its families. With just the last two faces
  // installed, the list is those two, in that order.
  QFont font = QGuiApplication::font();
  font.setFamilies(installed);
  QGuiApplication::setFont(font);
}

}  // namespace velmoran
