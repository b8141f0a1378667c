// The tray item on the offscreen platform (which has no tray): its drawn
// icon, where its panel goes, and the panel's toggle and actions.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QWidget>

#include "app/app_test_support.h"
#include "app/status_item.h"
#include "platform/gui/qt_scheduler.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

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

TEST(StatusItemTest, ThePanelTakesItsContentsHeightOrWhatTheWorkAreaHolds) {
  const struct {
    int content;
    QRect work;
    int height;
  } cases[] = {
      {520, QRect(0, 28, 1920, 1052), 520},
      {520, QRect(0, 0, 1024, 536), 520},
      {520, QRect(0, 0, 1024, 535), 519},
      {520, QRect(0, 24, 1024, 400), 384},
      {120, QRect(0, 0, 1024, 10), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusItem::panelHeight(c.content, c.work), c.height) << c.content << " in " << c.work.height();
  }
}

TEST(StatusItemTest, WithoutATrayThePanelStillTogglesAndActionsHideIt) {
  app_test_support::qtApplication();
  QtScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  int expanded = 0;
  StatusItem item(store, StatusItem::Actions{{}, {}, {}, [&] { ++expanded; }, {}, {}});
  EXPECT_FALSE(item.install()) << "the offscreen platform has no tray";
  item.togglePanel();
  ASSERT_NE(item.panel(), nullptr);
  auto* panel = static_cast<windows::TrayPanel*>(item.panel());
  EXPECT_TRUE(panel->isVisible());
  // The demo's rows need more than the old fixed 448 px; none is cut off.
  EXPECT_GT(panel->contentHeight(), 448);
  EXPECT_EQ(panel->size(), QSize(348, panel->contentHeight()));
  // Out of the demo the rows are fewer and the open panel shrinks to them.
  store.setDemoMode(false);
  QCoreApplication::sendPostedEvents();
  EXPECT_LT(panel->height(), 448);
  EXPECT_EQ(panel->height(), panel->contentHeight());
  item.togglePanel();
  EXPECT_FALSE(item.panel()->isVisible());
  item.togglePanel();
  item.run(item.actions().expandIsland);
  EXPECT_FALSE(item.panel()->isVisible());
  EXPECT_EQ(expanded, 1);
}

}  // namespace
}  // namespace velmoran::app
