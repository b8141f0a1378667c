// The tray item on the offscreen platform (which has no tray): its drawn
// icon, where its panel goes, and the panel's toggle and actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <QtGui/QIcon>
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

// WCAG's relative luminance and contrast ratio of opaque colours.
double luminance(const QColor& c) {
  const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
  const double x = luminance(a) + 0.05, y = luminance(b) + 0.05;
  return std::max(x, y) / std::min(x, y);
}

// A tray shows the icon as it is on its panel's own colour, dark or light.
// Laid on each panel colour at the sizes trays ask for, each part of the
// glyph (its ring all along the sweep, its sparkle, its dot) shows pixels
// that stand at least 3:1 off the panel, two device pixels or more per 18,
// which an antialiased edge alone does not make; the ring's opening at the
// lower left stays open. The renders go into one sheet, eight times
// enlarged, light panels above the dark one.
TEST(StatusItemTest, TheIconStandsThreeToOneOffDarkAndLightPanels) {
  app_test_support::qtApplication();
  const QIcon icon = StatusItem::icon();
  const QRgb panels[] = {0xF5F5F5, 0xDCDAD5, 0x202020};
  const int sides[] = {18, 22, 24, 36};
  // Where the parts lie in the 18-unit drawing, y downwards: a disc each.
  // The dot sits on the ring at 45°, so the ring is sampled elsewhere.
  struct Part {
    std::string name;
    QPointF centre;
    double radius;
  };
  std::vector<Part> parts = {{"sparkle", QPointF(8.7, 9.3), 3}, {"dot", QPointF(13.35, 4.65), 2}};
  for (const int degrees : {-120, -90, -45, 0, 90, 115}) {
    const double angle = degrees * std::numbers::pi / 180;
    parts.push_back({"ring at " + std::to_string(degrees) + "°",
                     QPointF(9 + 6.9 * std::cos(angle), 9 - 6.9 * std::sin(angle)), 2});
  }
  const Part opening{"the ring's opening", QPointF(9 + 6.9 * std::cos(std::numbers::pi), 9), 1.2};

  const int cell = 8 * 36 + 16;
  QImage sheet(cell * static_cast<int>(std::size(sides)), cell * static_cast<int>(std::size(panels)),
               QImage::Format_RGB32);
  sheet.fill(QColor(0x80, 0x80, 0x80));
  for (std::size_t row = 0; row < std::size(panels); ++row) {
    const QColor panel = QColor::fromRgb(panels[row]);
    for (std::size_t column = 0; column < std::size(sides); ++column) {
      const int side = sides[column];
      SCOPED_TRACE(panel.name().toStdString() + " at " + std::to_string(side) + " px");
      QImage shown(side, side, QImage::Format_RGB32);
      shown.fill(panel);
      {
        QPainter painter(&shown);
        painter.drawPixmap(0, 0, icon.pixmap(side, side));
      }
      QPainter(&sheet).drawImage(
          QRect(static_cast<int>(column) * cell + 8, static_cast<int>(row) * cell + 8, 8 * side, 8 * side), shown);
      // The contrast with the panel of each pixel in a part's disc.
      const auto contrasts = [&](const Part& part) {
        const double scale = side / 18.0;
        std::vector<double> found;
        for (int y = 0; y < side; ++y) {
          for (int x = 0; x < side; ++x) {
            const QPointF at((x + 0.5) / scale, (y + 0.5) / scale);
            if (std::hypot(at.x() - part.centre.x(), at.y() - part.centre.y()) > part.radius) continue;
            found.push_back(contrast(shown.pixelColor(x, y), panel));
          }
        }
        return found;
      };
      for (const Part& part : parts) {
        const std::vector<double> found = contrasts(part);
        ASSERT_FALSE(found.empty()) << part.name;
        const auto standing = std::ranges::count_if(found, [](double c) { return c >= 3; });
        EXPECT_GE(standing, side / 9) << part.name << ": " << standing << " of " << found.size()
                                      << " pixels stand 3:1 off the panel; the most, "
                                      << *std::ranges::max_element(found) << ":1";
      }
      const std::vector<double> gap = contrasts(opening);
      EXPECT_LT(*std::ranges::max_element(gap), 1.5) << opening.name;
    }
  }
  const std::filesystem::path saved = std::filesystem::path(VELMORAN_SCREENSHOT_DIR) / "tray-icon-on-panels.png";
  std::filesystem::create_directories(saved.parent_path());
  EXPECT_TRUE(sheet.save(QString::fromStdString(saved.string())));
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
