/*
 * Checks the island's icons, panel shape and capsule outlines by drawing them into images and
 * probing single pixels or points. Colours are compared with a tolerance, because antialiasing and
 * blending shift them slightly. The lookup tests write desktop entries into a temporary directory,
 * so installed programs on the host play no part. Several tests also save their picture for
 * inspection by eye.
 */
#include "island/tool_icons.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>

#include "island/island_painter.h"
#include "island/island_test_support.h"
#include "island/symbol_icons.h"
#include "platform/gui/application_icon_lookup.h"

namespace velmoran::island {
namespace {

using island_test_support::near;
using island_test_support::pixel;

TEST(CompanionBrandIconTest, LineWidthsScaleWithTheSizeAboveTheirFloors) {
  // Scaled down from size 100, the widths at size 8 would be 0.68 and 0.24, so the floors of 1.6
  // and 0.8 apply instead.
  EXPECT_DOUBLE_EQ(CompanionBrandIcon::ringWidth(8), 1.6);
  EXPECT_DOUBLE_EQ(CompanionBrandIcon::borderWidth(8), 0.8);
  EXPECT_DOUBLE_EQ(CompanionBrandIcon::ringWidth(100), 8.5);
  EXPECT_DOUBLE_EQ(CompanionBrandIcon::borderWidth(100), 3);
}

TEST(CompanionBrandIconTest, RendersTheTileWithItsRoundedCorners) {
  CompanionBrandIcon icon(100);
  // The image is rendered at twice the size, while the probes below use the widget's own
  // coordinates.
  const QImage image = island_test_support::render(icon, 2);
  island_test_support::save(image, "brand-icon-100@2x");
  // Outside the rounded corner the backdrop shows; inside, the dark tile.
  EXPECT_TRUE(near(pixel(image, 1, 1), QColor(0x08, 0x0B, 0x12), 2));
  EXPECT_LT(pixel(image, 88, 50).lightness(), 110) << "the tile's trailing side is dark";
  // The spark in the middle is near white.
  EXPECT_GT(pixel(image, 46, 50).lightness(), 180);
}

// Every symbol the views name has an SVG of our own; render them for a look.
TEST(SymbolIconsTest, EverySymbolTheViewsUseExistsAndDraws) {
  const char* kSymbols[] = {"sparkles", "cpu.fill", "person.2.wave.2.fill", "atom", "terminal.fill",
                            "gearshape.fill", "xmark", "checkmark", "eye.slash.circle.fill", "checkmark.seal.fill",
                            "waveform.path.ecg", "questionmark.bubble.fill", "hand.raised.fill",
                            "list.bullet.clipboard.fill", "checkmark.circle.fill", "exclamationmark.triangle.fill",
                            "exclamationmark.circle.fill", "arrow.triangle.2.circlepath", "circle",
                            "circle.grid.2x2.fill"};
  const int kSide = 48;
  // Each symbol gets a 48 px cell, which leaves a 4 px margin around its 40 px drawing.
  QImage sheet(kSide * static_cast<int>(std::size(kSymbols)), kSide, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(QColor(0x14, 0x19, 0x26));
  QPainter painter(&sheet);
  int x = 0;
  for (const char* symbol : kSymbols) {
    SCOPED_TRACE(symbol);
    // A missing symbol ends the test here. The painter was declared after the sheet, so it is
    // destroyed first and never outlives the image it paints on.
    ASSERT_TRUE(SymbolIcons::contains(symbol));
    const QImage mask = SymbolIcons::mask(symbol, 40);
    // Counts pixels more than half opaque. Of 1600, more than 40 and fewer than 1200 must be set,
    // which rules out both an empty mask and a solid block.
    int opaque = 0;
    for (int py = 0; py < 40; ++py) {
      for (int px = 0; px < 40; ++px) opaque += qAlpha(mask.pixel(px, py)) > 128 ? 1 : 0;
    }
    EXPECT_GT(opaque, 40) << "draws something";
    EXPECT_LT(opaque, 40 * 40 * 3 / 4) << "is not a filled square";
    SymbolIcons::paint(painter, symbol, QRectF(x + 4, 4, 40, 40), QColor(0xE2, 0xE8, 0xF0));
    x += kSide;
  }
  // Painting has to finish before the sheet is saved.
  painter.end();
  island_test_support::save(sheet, "symbols");
  EXPECT_FALSE(SymbolIcons::contains("no.such.symbol"));
}

TEST(ProviderClientIconTest, FallbackTilesByProvider) {
  const char* kProviders[] = {"codex", "workbuddy", "antigravity", "deepseek", "Codex", "gemini"};
  // With no directories to search, every provider falls back to its drawn tile. Declared before
  // the row, the lookup outlives the icons that were given its address.
  ApplicationIconLookup nothingInstalled({});
  QWidget row;
  // Six cells of 64 px, one for each provider; adding a provider means widening this too.
  row.resize(64 * 6, 64);
  int x = 0;
  for (const char* provider : kProviders) {
    // The row is the parent and deletes the icons.
    auto* icon = new ProviderClientIcon(provider, 56, &row, &nothingInstalled);
    icon->move(x + 4, 4);
    EXPECT_FALSE(icon->hasApplicationIcon());
    x += 64;
  }
  const QImage image = island_test_support::render(row, 2);
  island_test_support::save(image, "provider-fallback-tiles@2x");
  // Gradient starts at the top-leading corner: Codex sky, WorkBuddy green,
  // and the grey tile for a provider that only differs in case.
  EXPECT_TRUE(near(pixel(image, 4 + 8, 4 + 8), IslandPainter::qColor("#0EA5E9"), 40));
  // Cell 1 starts at x = 64; 4 px of margin and 8 px into the tile give 76.
  EXPECT_TRUE(near(pixel(image, 64 + 4 + 8, 4 + 8), IslandPainter::qColor("#10B981"), 40));
  EXPECT_TRUE(near(pixel(image, 4 * 64 + 4 + 8, 4 + 8), IslandPainter::qColor("#475569"), 30));
}

// Gives each test its own data directory, removed with the fixture. A lookup pointed at it sees
// just what install has written so far.
class ApplicationIconLookupTest : public ::testing::Test {
 protected:
  QTemporaryDir data;

  // Installs a desktop entry whose icon is a file of one colour.
  void install(const std::string& desktopID, QColor color) {
    // Opening a file for writing does not create missing directories, so this one is made first.
    QDir(data.path()).mkpath(QStringLiteral("applications"));
    const QString iconPath = data.path() + QLatin1Char('/') + QString::fromStdString(desktopID) + QStringLiteral(".png");
    // Twice as wide as tall, so that a test can tell scaling to fit from stretching.
    QImage icon(64, 32, QImage::Format_ARGB32);
    icon.fill(color);
    ASSERT_TRUE(icon.save(iconPath));
    QFile entry(data.path() + QStringLiteral("/applications/") + QString::fromStdString(desktopID) +
                QStringLiteral(".desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    // The action group comes first with a different Icon value. A reader that took the first Icon
    // line, whatever its group, would get the wrong one.
    entry.write("[Desktop Action New]\nIcon=elsewhere\n[Desktop Entry]\nType=Application\nName=Tool\nIcon=");
    entry.write(iconPath.toUtf8());
    entry.write("\n");
  }
};

TEST_F(ApplicationIconLookupTest, FirstInstalledIdentifierWinsAndFoundIconsAreCached) {
  ApplicationIconLookup lookup({data.path().toStdString()});
  install("com.workbuddy.workbuddy-ai", Qt::red);
  // Only one of the provider's identifiers is installed, so the lookup has to pass over the absent
  // one.
  ProviderClientIcon second("workbuddy", 20, nullptr, &lookup);
  ASSERT_TRUE(second.hasApplicationIcon());
  EXPECT_EQ(lookup.icon(ProviderClientIcon::desktopIDs("workbuddy")).pixelColor(0, 0), QColor(Qt::red));

  // A found icon is not read again; the first identifier, once installed, wins.
  const int reads = lookup.entriesRead();
  lookup.icon({"com.workbuddy.workbuddy-ai"});
  EXPECT_EQ(lookup.entriesRead(), reads);
  install("com.tencent.workbuddy", Qt::blue);
  // The cached red icon must not hide the blue one: an identifier that was missing earlier is
  // tried again and takes precedence.
  EXPECT_EQ(lookup.icon(ProviderClientIcon::desktopIDs("workbuddy")).pixelColor(0, 0), QColor(Qt::blue));

  // The wide icon keeps its aspect ratio inside the square.
  const QImage image = island_test_support::render(second, 2);
  // The 64 by 32 icon fits the 20 px square as 20 by 10, covering y from 5 to 15. The widget was
  // built before the blue icon was installed and still shows red.
  EXPECT_TRUE(near(pixel(image, 10, 10), Qt::red, 2));
  EXPECT_TRUE(near(pixel(image, 10, 1), QColor(0x08, 0x0B, 0x12), 2)) << "letterboxed above";
}

TEST_F(ApplicationIconLookupTest, MissingToolsAreLookedUpAgainAndOddIdentifiersNever) {
  ApplicationIconLookup lookup({data.path().toStdString()});
  EXPECT_TRUE(lookup.icon({"codex"}).isNull());
  install("codex", Qt::green);
  EXPECT_FALSE(lookup.icon({"codex"}).isNull()) << "installed later, found on the next look";
  // The first identifier would lead back to the codex entry just installed, so a null icon shows
  // that it was refused, not merely absent.
  EXPECT_TRUE(lookup.icon({"../applications/codex", "", ".hidden"}).isNull());
  EXPECT_TRUE(ProviderClientIcon::desktopIDs("Codex").empty());
  EXPECT_TRUE(ProviderClientIcon::desktopIDs("gemini").empty());
}

TEST(IslandPanelShapeTest, BottomCornersUseTheRadiusCappedByHalfTheSmallerSide) {
  EXPECT_EQ(IslandPanelShape::cornerRadius(QRectF(0, 0, 680, 380), 24), 24);
  // Half the smaller side is 30 / 2 = 15, which is below the requested 24.
  EXPECT_EQ(IslandPanelShape::cornerRadius(QRectF(0, 0, 40, 30), 24), 15);
  EXPECT_EQ(IslandPanelShape::cornerRadius(QRectF(0, 0, 40, 30), 0), 0);

  const QRectF rect(10, 20, 680, 380);
  // The bottom-right corner is (690, 400). The curve's midpoint lies 24 / 4 = 6 in from both
  // edges, a circle's about 7.03, so the probe 6.5 in below tells them apart.
  const QPainterPath shape = IslandPanelShape::path(rect, 24);
  EXPECT_TRUE(shape.contains(QPointF(10.5, 20.5))) << "square top corners";
  EXPECT_TRUE(shape.contains(QPointF(689.5, 20.5)));
  EXPECT_FALSE(shape.contains(QPointF(689, 399))) << "rounded bottom corners";
  EXPECT_FALSE(shape.contains(QPointF(11, 399)));
  EXPECT_TRUE(shape.contains(QPointF(350, 399.5)));
  // A quadratic corner through the corner point bulges further than a circle:
  // its midpoint sits a quarter of r in from each edge.
  EXPECT_TRUE(shape.contains(QPointF(690 - 6 - 0.5, 400 - 6 - 0.5)));
  // With a zero radius the path spans exactly the given rectangle.
  EXPECT_EQ(IslandPanelShape::path(rect, 0).boundingRect(), rect);
}

TEST(IslandPainterTest, CapsuleOutlinesLieInsideTheEdge) {
  QImage image(QSize(120, 40), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  QPainter painter(&image);
  // The stroke is drawn wholly inside the rectangle: 2 px wide, it fills rows 0 and 1 and leaves
  // row 2 black.
  IslandPainter::tintedCapsuleOutline(painter, QRectF(0, 0, 120, 40), "#FB7185", 1.0, 2);
  IslandPainter::quietCapsuleOutline(painter, QRectF(10, 10, 100, 20));
  painter.end();
  island_test_support::save(image, "capsule-outlines");
  EXPECT_TRUE(near(image.pixelColor(60, 0), IslandPainter::qColor("#FB7185"), 8)) << "the line starts at the edge";
  EXPECT_TRUE(near(image.pixelColor(60, 2), Qt::black, 2)) << "and is 2 px wide";
  // On black, 255 × 0.09 × 0.8 is about 18.
  EXPECT_TRUE(near(image.pixelColor(60, 10), QColor(18, 18, 18), 5)) << "quiet: white at 9 % over 0.8 of the pixel";
  EXPECT_TRUE(near(image.pixelColor(60, 20), Qt::black, 2)) << "hollow";
}

}  // namespace
}  // namespace velmoran::island
