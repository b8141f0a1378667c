// The island tests run their widgets on the offscreen platform with Noto
// Sans CJK as the application font, so renders match what users see on a
// Debian desktop with fonts-noto-cjk.
#include <gtest/gtest.h>

#include <QtGui/QFont>
#include <QtWidgets/QApplication>

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK SC")));
  return RUN_ALL_TESTS();
}
