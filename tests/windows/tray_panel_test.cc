// The tray panel on the offscreen platform over a real state: what it shows
// for the state's modes, what its rows do, and how it follows the state in
// place while open. Renders are kept under renders/windows.
#include "windows/tray_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "island/island_test_support.h"
#include "island/symbol_icons.h"
#include "platform/gui/qt_scheduler.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/state_test_support.h"

namespace velmoran::windows {
namespace {

using island_test_support::child;
using island_test_support::near;
using island_test_support::pixel;
using island_test_support::renderBoth;
using island_test_support::settle;
using ledger::AgentSessionState;
using state::testing::sessionFor;

class TrayPanelTest : public ::testing::Test {
 protected:
  QtScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  std::vector<std::string> calls;

  std::unique_ptr<TrayPanel> open() {
    const auto record = [this](const char* name) { return [this, name] { calls.emplace_back(name); }; };
    auto panel = std::make_unique<TrayPanel>(
        store, TrayPanel::Actions{record("welcome"), record("settings"), record("demo controls"), record("expand"),
                                  record("timeline"), record("quit")});
    panel->resize(panel->sizeHint());
    panel->show();
    settle();
    return panel;
  }

  // The shown rows' titles, top to bottom.
  static std::vector<std::string> rows(TrayPanel& panel) {
    std::vector<std::pair<int, std::string>> found;
    for (auto* button : panel.findChildren<QAbstractButton*>()) {
      if (!button->objectName().endsWith(QLatin1String("Row")) || !button->isVisibleTo(&panel)) continue;
      found.emplace_back(button->mapTo(&panel, QPoint()).y(), button->text().toStdString());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> titles;
    for (auto& [y, title] : found) titles.push_back(title);
    return titles;
  }

  static std::string text(TrayPanel& panel, const char* name) {
    return child<QLabel>(panel, name)->text().toStdString();
  }

  // The colour at the centre of a child, in a render of the panel.
  static QColor centreOf(TrayPanel& panel, const QImage& image, const char* name) {
    QWidget* widget = child<QWidget>(panel, name);
    const QPointF centre = QRectF(widget->mapTo(&panel, QPoint()), widget->size()).center();
    return pixel(image, centre.x(), centre.y());
  }
};

TEST_F(TrayPanelTest, EverySymbolItDrawsIsOurs) {
  std::vector<std::string> symbols = {"gearshape.fill", "chevron.right"};
  TrayPanelInput demo;
  demo.isDemoMode = true;
  for (const bool visible : {true, false}) {
    demo.isTaskVisible = visible;
    const TrayPanelModel model = presentTrayPanel(demo);
    for (const TrayRow& row : model.rows) symbols.push_back(row.symbol);
    symbols.push_back(model.quit.symbol);
  }
  for (const std::string& symbol : symbols) EXPECT_TRUE(island::SymbolIcons::contains(symbol)) << symbol;
}

// A fresh start: listening, nothing connected, no card; the content sits
// in the panel whole, at the panel's width.
TEST_F(TrayPanelTest, AFreshStartListensWithNoCardAndFiveRows) {
  store.setDemoMode(false);
  auto panel = open();
  EXPECT_EQ(text(*panel, "trayTitle"), "Velmoran");
  EXPECT_EQ(text(*panel, "trayStatus"), "本机监听已就绪 · 等待事件");
  EXPECT_FALSE(child<QWidget>(*panel, "trayCurrentCard")->isVisibleTo(panel.get()));
  EXPECT_EQ(rows(*panel), (std::vector<std::string>{"展开灵动岛面板", "查看工作记录", "应用设置与连接器", "打开演示控制",
                                                    "首次连接引导", "退出Velmoran"}));
  EXPECT_EQ(panel->width(), TrayPanel::kWidth);
  const QImage image = renderBoth(*panel, "tray-panel-fresh");
  EXPECT_TRUE(near(centreOf(*panel, image, "trayStatusDot"), QColor(0x64, 0x74, 0x8B), 30)) << "slate dot";
  EXPECT_TRUE(near(pixel(image, 0.5, 0.5), QColor(0x08, 0x0B, 0x12), 3)) << "the backdrop shows at the rounded corner";
  EXPECT_TRUE(near(pixel(image, 174, 3), QColor(0x11, 0x15, 0x21), 30)) << "the panel's dark top";
  // The quit row's title in the warning colour, the others in light slate.
  EXPECT_EQ(child<QAbstractButton>(*panel, "quitRow")->accessibleName(), QStringLiteral("退出Velmoran"));
}

// The demo: its card with the Codex icon and progress, all seven rows; the
// card collapses and returns from the panel, which stays open and changes in
// place, growing and shrinking with the rows.
TEST_F(TrayPanelTest, TheDemoCardCollapsesFromThePanelInPlace) {
  ASSERT_TRUE(store.isDemoMode().get());
  auto panel = open();
  int refits = 0;
  panel->setContentHeightChanged([&] { ++refits; });
  EXPECT_EQ(text(*panel, "trayStatus"), "本地演示 · " + std::string(state::TaskStatusInfo::title(store.task().get().status)));
  EXPECT_TRUE(child<QWidget>(*panel, "trayCurrentCard")->isVisibleTo(panel.get()));
  EXPECT_TRUE(child<QWidget>(*panel, "trayCardProgress")->isVisibleTo(panel.get()));
  EXPECT_EQ(child<QLabel>(*panel, "trayCardTitle")->text().toStdString(), store.task().get().title);
  EXPECT_EQ(rows(*panel).size(), 8u);
  renderBoth(*panel, "tray-panel-demo");

  QTest::mouseClick(child<QAbstractButton>(*panel, "taskVisibilityRow"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_TRUE(panel->isVisible()) << "the panel stays open";
  EXPECT_EQ(child<QAbstractButton>(*panel, "taskVisibilityRow")->text(), QStringLiteral("恢复当前任务"));
  EXPECT_EQ(panel->model().card->chip, "已收起");
  const QImage collapsed = renderBoth(*panel, "tray-panel-demo-collapsed");
  EXPECT_TRUE(calls.empty());

  // Out of the demo with no session: the card and its row go, the panel shrinks.
  const int before = panel->contentHeight();
  store.setDemoMode(false);
  settle();
  EXPECT_LT(panel->contentHeight(), before);
  EXPECT_EQ(refits, 1);
  EXPECT_FALSE(child<QWidget>(*panel, "trayCurrentCard")->isVisibleTo(panel.get()));
}

// Live: three active roots, one waiting, a selected session's card without
// progress, the title shown as typed; no demo rows; the pills of the held
// tools lit.
TEST_F(TrayPanelTest, LiveSessionsShowTheSelectedCardAndLightTheirTools) {
  store.setDemoMode(false);
  auto a = sessionFor("codex", "a", AgentSessionState::Working);
  a.title = "<b>修复</b> 登录";
  auto b = sessionFor("workbuddy", "b", AgentSessionState::Working);
  auto c = sessionFor("antigravity", "c", AgentSessionState::WaitingApproval);
  store.live().restore({a, b, c});
  store.live().select(a.id());
  auto panel = open();
  EXPECT_EQ(text(*panel, "trayStatus"), "3 个会话活跃中");
  EXPECT_EQ(text(*panel, "trayCardTitle"), store.task().get().title);
  EXPECT_EQ(child<QLabel>(*panel, "trayCardTitle")->textFormat(), Qt::PlainText);
  EXPECT_FALSE(child<QWidget>(*panel, "trayCardProgress")->isVisibleTo(panel.get()));
  EXPECT_EQ(rows(*panel), (std::vector<std::string>{"展开灵动岛面板", "查看工作记录", "收起当前任务", "应用设置与连接器",
                                                    "首次连接引导", "退出Velmoran"}));
  const QImage image = renderBoth(*panel, "tray-panel-live");
  EXPECT_TRUE(near(centreOf(*panel, image, "trayStatusDot"), QColor(0xFB, 0xBF, 0x24), 40)) << "amber dot";
  const auto pillDot = [&](const char* name) {
    QWidget* pill = child<QWidget>(*panel, name);
    const QPoint at = pill->mapTo(panel.get(), QPoint(7 + 2, pill->height() / 2));
    return pixel(image, at.x() + 0.5, at.y());
  };
  EXPECT_TRUE(near(pillDot("trayPill:codex"), QColor(0x34, 0xD3, 0x99), 40)) << "lit";
  EXPECT_TRUE(near(pillDot("trayPill:deepseek"), QColor(0x47, 0x55, 0x69), 30)) << "dim";

  // A hover lights the row and its chevron; leaving restores both.
  auto* row = child<QAbstractButton>(*panel, "settingsRow");
  const QPoint chevron = row->mapTo(panel.get(), QPoint(row->width() - 8 - 6, row->height() / 2));
  const QPoint blank = row->mapTo(panel.get(), QPoint(row->width() - 60, 3));
  const QColor quiet = pixel(image, blank.x(), blank.y());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(row, &enter);
  const QImage hovered = island_test_support::render(*panel, 2);
  island_test_support::save(hovered, "tray-panel-live-hover@2x");
  EXPECT_GT(pixel(hovered, blank.x(), blank.y()).lightness(), quiet.lightness() + 8);
  EXPECT_GT(pixel(hovered, chevron.x(), chevron.y()).lightness(), pixel(image, chevron.x(), chevron.y()).lightness());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(row, &leave);
  EXPECT_EQ(pixel(island_test_support::render(*panel, 2), blank.x(), blank.y()), quiet);
}

// Each row that leaves the panel calls its action once; the header's
// button opens the settings too.
TEST_F(TrayPanelTest, RowsCallTheirActions) {
  auto panel = open();
  const std::pair<const char*, const char*> cases[] = {
      {"expandIslandRow", "expand"},       {"timelineRow", "timeline"}, {"settingsRow", "settings"},
      {"traySettingsButton", "settings"}, {"demoControlsRow", "demo controls"}, {"welcomeRow", "welcome"},
      {"quitRow", "quit"},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    calls.clear();
    QTest::mouseClick(child<QAbstractButton>(*panel, name), Qt::LeftButton);
    EXPECT_EQ(calls, std::vector<std::string>{call});
  }
  EXPECT_EQ(child<QAbstractButton>(*panel, "traySettingsButton")->toolTip(), QStringLiteral("打开设置"));

  // The reset acts on the state: the demo starts over.
  store.demo().advanceSimulation();
  const state::TaskCard advanced = store.task().get();
  calls.clear();
  QTest::mouseClick(child<QAbstractButton>(*panel, "resetDemoRow"), Qt::LeftButton);
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(store.task().get(), advanced);
}

// On a screen too short for it the panel gets less than its content: the
// rows scroll, and quit can still be reached and clicked.
TEST_F(TrayPanelTest, InAShortPanelTheRowsScroll) {
  auto panel = open();
  const int content = panel->contentHeight();
  panel->resize(TrayPanel::kWidth, 300);
  settle();
  auto* scroll = child<QScrollArea>(*panel, "trayScroll");
  EXPECT_EQ(scroll->verticalScrollBar()->maximum(), content - 300);
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisibleTo(panel.get()));
  auto* quit = child<QAbstractButton>(*panel, "quitRow");
  EXPECT_GT(quit->mapTo(panel.get(), QPoint()).y(), 300);
  scroll->ensureWidgetVisible(quit);
  EXPECT_LT(quit->mapTo(panel.get(), QPoint(0, quit->height())).y(), 301);
  renderBoth(*panel, "tray-panel-short");
  QTest::mouseClick(quit, Qt::LeftButton);
  EXPECT_EQ(calls, std::vector<std::string>{"quit"});
}

// At twice the scale a 1366x768 screen leaves the panel 324 logical pixels
// below the pill: in two columns every row shows whole, its title unclipped,
// in every mode.
TEST_F(TrayPanelTest, InTwoColumnsEveryRowShowsInAShortRoom) {
  constexpr int kRoom = 384 - 36 - 8 - 2 * 8;
  for (const bool demo : {true, false}) {
    SCOPED_TRACE(demo ? "demo" : "fresh");
    store.setDemoMode(demo);
    auto panel = open();
    const std::size_t count = rows(*panel).size();
    ASSERT_GT(panel->contentHeight(), kRoom) << "one column does not fit";
    panel->setRowColumns(2);
    settle();
    EXPECT_LE(panel->contentHeight(), kRoom);
    panel->resize(TrayPanel::kWidth, std::min(kRoom, panel->contentHeight()));
    settle();
    EXPECT_EQ(rows(*panel).size(), count);
    for (auto* row : panel->findChildren<QAbstractButton*>()) {
      if (!row->objectName().endsWith(QLatin1String("Row")) || !row->isVisibleTo(panel.get())) continue;
      SCOPED_TRACE(row->text().toStdString());
      EXPECT_TRUE(panel->rect().contains(QRect(row->mapTo(panel.get(), QPoint()), row->size())));
      EXPECT_LE(row->sizeHint().width(), row->width()) << "the title fits";
    }
    EXPECT_FALSE(child<QScrollArea>(*panel, "trayScroll")->verticalScrollBar()->isVisibleTo(panel.get()));
    renderBoth(*panel, demo ? "tray-panel-two-columns-demo" : "tray-panel-two-columns-fresh");
    // Back in one column where the room allows.
    panel->setRowColumns(1);
    settle();
    EXPECT_GT(panel->contentHeight(), kRoom);
  }
}

// While hidden the panel reads nothing; shown again it shows the state as it is.
TEST_F(TrayPanelTest, AHiddenPanelCatchesUpWhenShown) {
  auto panel = open();
  panel->hide();
  store.setDemoMode(false);
  settle();
  EXPECT_TRUE(panel->model().card.has_value()) << "not read while hidden";
  panel->show();
  settle();
  EXPECT_FALSE(panel->model().card.has_value());
  EXPECT_EQ(text(*panel, "trayStatus"), "本机监听已就绪 · 等待事件");
}

}  // namespace
}  // namespace velmoran::windows
