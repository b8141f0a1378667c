// The island tests run their widgets on the offscreen platform with the
// application's own typeface, so renders match what users see.
#include <gtest/gtest.h>

#include <QtWidgets/QApplication>

#include "platform/gui/island_typeface.h"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  velmoran::IslandTypeface::install();
  return RUN_ALL_TESTS();
}
