// The tray item on the offscreen platform (which has no tray): its drawn
// icon, where its panel goes, and the panel's toggle and actions.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QWidget>

#include "app/app_test_support.h"
#include "app/status_item.h"

namespace velmoran::app {
namespace {

TEST(StatusItemTest, IconDrawsOnlyWithAPainter) {
  EXPECT_FALSE(StatusItem::drawIcon(nullptr, QRectF(0, 0, 18, 18)));
  QImage image(18, 18, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  EXPECT_TRUE(StatusItem::drawIcon(&painter, QRectF(0, 0, 18, 18)));
  painter.end();
  // The sparkle fills the centre; the ring's gap on the left stays clear.
  EXPECT_GT(image.pixelColor(9, 9).alpha(), 200);
  EXPECT_EQ(image.pixelColor(2, 8).alpha(), 0);
  EXPECT_GT(image.pixelColor(16, 8).alpha(), 100);
  // The ring passes through the top of the circle.
  EXPECT_GT(image.pixelColor(9, 2).alpha(), 100);
}

TEST(StatusItemTest, PanelHangsBesideTheIconInsideTheWorkArea) {
  const QRect work(0, 28, 1920, 1052);
  const QSize panel(348, 448);
  struct Case {
    const char* name;
    QRect button;
    QPoint origin;
  };
  const std::vector<Case> cases = {
      {"top bar, middle", QRect(900, 0, 24, 28), QPoint(912 - 174, 28 + 8)},
      {"top bar, right edge", QRect(1890, 0, 24, 28), QPoint(1920 - 348 - 8, 36)},
      {"top bar, left edge", QRect(0, 0, 24, 28), QPoint(8, 36)},
      {"bottom panel: above the icon", QRect(1800, 1052, 24, 28), QPoint(1920 - 348 - 8, 1052 - 448 - 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusItem::panelOrigin(c.button, work, panel), c.origin) << c.name;
  }
}

TEST(StatusItemTest, WithoutATrayThePanelStillTogglesAndActionsHideIt) {
  app_test_support::qtApplication();
  int expanded = 0;
  StatusItem item(StatusItem::Actions{{}, {}, {}, [&] { ++expanded; }, {}});
  EXPECT_FALSE(item.install()) << "the offscreen platform has no tray";
  item.togglePanel();
  ASSERT_NE(item.panel(), nullptr);
  EXPECT_TRUE(item.panel()->isVisible());
  EXPECT_EQ(item.panel()->size(), QSize(348, 448));
  item.togglePanel();
  EXPECT_FALSE(item.panel()->isVisible());
  item.togglePanel();
  item.run(item.actions().expandIsland);
  EXPECT_FALSE(item.panel()->isVisible());
  EXPECT_EQ(expanded, 1);
}

}  // namespace
}  // namespace velmoran::app
