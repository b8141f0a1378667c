#include "windows/welcome_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "app/island_placement.h"
#include "app/shell_windows.h"
#include "island/island_painter.h"
#include "island/island_test_support.h"
#include "platform/gui/qt_scheduler.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "windows/settled_layout.h"

namespace velmoran::windows {
namespace {

using island_test_support::child;
using island_test_support::near;
using island_test_support::pixel;
using ledger::AgentSessionState;

QColor hex(const char* text) { return island::IslandPainter::qColor(text); }

class WelcomeViewTest : public ::testing::Test {
 protected:
  QtScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  state::testing::CallbackHost host;
  std::vector<std::string> presses;
  app::ShellWindows shell{store, defaults, {}};

  void SetUp() override {
    host.onConnectTool = [this](std::string_view provider) { presses.emplace_back(provider); };
    store.setHost(host);
  }
  void TearDown() override { store.clearHost(host); }

  QWidget& open() {
    shell.showWelcome();
    island_test_support::settle();
    EXPECT_NE(shell.welcomeWindow(), nullptr);
    return *shell.welcomeWindow();
  }

  static QAbstractButton* button(QWidget& window, const char* name) { return child<QAbstractButton>(window, name); }
  static QLabel* badge(QWidget& window, const char* provider) {
    return child<QLabel>(window, (std::string(provider) + "Badge").c_str());
  }
  static QColor badgeColor(QWidget& window, const char* provider) {
    return badge(window, provider)->palette().color(QPalette::WindowText);
  }
};

TEST_F(WelcomeViewTest, AFirstStartOffersEveryToolAndTheCardsFollowTheStateInPlace) {
  QWidget& window = open();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("欢迎使用Velmoran"));
  // kWidth x kHeight, narrowed to the window the 800-wide offscreen screen
  // leaves.
  const QWidget* page = child<QWidget>(window, "welcomePage");
  EXPECT_EQ(child<QWidget>(window, "welcomeContent")->size(),
            QSize(std::min(WelcomeView::kWidth, page->width()), WelcomeView::kHeight));
  const struct {
    const char* provider;
    const char* badge;
    const char* color;
    const char* button;
  } firstStart[] = {
      {"codex", "尚未连接", "#94A3B8", "连接 Codex"},
      {"workbuddy", "可一键启用增强监听", "#38BDF8", "连接 WorkBuddy"},
      {"antigravity", "可一键启用工具观察", "#38BDF8", "连接 Antigravity"},
  };
  for (const auto& c : firstStart) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(badge(window, c.provider)->text().toStdString(), c.badge);
    EXPECT_EQ(badge(window, c.provider)->textFormat(), Qt::PlainText);
    EXPECT_EQ(badgeColor(window, c.provider), hex(c.color));
    QAbstractButton* connect = button(window, (std::string(c.provider) + "ConnectButton").c_str());
    EXPECT_EQ(connect->text().toStdString(), c.button);
    EXPECT_TRUE(connect->isEnabled());
  }
  const QImage first = island_test_support::renderBoth(window, "welcome-first-start");
  // Above the scroll bar that the 800-wide offscreen screen brings.
  EXPECT_TRUE(near(pixel(first, 4, 660), hex("#080B12"))) << pixel(first, 4, 660).name().toStdString();

  // The press only reaches the application; its progress comes back through
  // the state, and the same card shows it.
  QLabel* codexBadge = badge(window, "codex");
  QAbstractButton* connect = button(window, "codexConnectButton");
  connect->click();
  EXPECT_EQ(presses, std::vector<std::string>{"codex"});
  store.connections().setConnecting("codex", true);
  island_test_support::settle();
  EXPECT_FALSE(connect->isEnabled());
  EXPECT_EQ(connect->text(), QStringLiteral("连接 Codex"));
  EXPECT_EQ(codexBadge->text(), QStringLiteral("尚未连接"));

  store.connections().setConnecting("codex", false);
  store.connections().setInstalled("codex", true, false);
  island_test_support::settle();
  EXPECT_EQ(codexBadge->text(), QStringLiteral("已配置，待信任/事件"));
  EXPECT_EQ(badgeColor(window, "codex"), hex("#FBBF24"));
  EXPECT_EQ(connect->text(), QStringLiteral("Codex Hook 已配置"));
  EXPECT_FALSE(connect->isEnabled());

  // The first Codex session, hidden as it may be, and WorkBuddy's sessions
  // read from its own database without a hook.
  auto hidden = state::testing::sessionFor("codex", "c-1", AgentSessionState::Working);
  hidden.isHidden = true;
  store.live().restore({hidden, state::testing::sessionFor("workbuddy", "w-1", AgentSessionState::Working)});
  island_test_support::settle();
  EXPECT_EQ(badge(window, "codex"), codexBadge);
  EXPECT_EQ(codexBadge->text(), QStringLiteral("已收到会话事件"));
  EXPECT_EQ(badgeColor(window, "codex"), hex("#34D399"));
  EXPECT_EQ(badge(window, "workbuddy")->text(), QStringLiteral("本机目录实时同步中"));
  EXPECT_EQ(badgeColor(window, "workbuddy"), hex("#34D399"));
  EXPECT_TRUE(button(window, "workbuddyConnectButton")->isEnabled());
  const QImage later = island_test_support::renderBoth(window, "welcome-codex-received");
  // The badge's capsule is its colour at 12 % over the card: greener than
  // the card beside it.
  const QPoint capsule = codexBadge->mapTo(&window, QPoint(-4, codexBadge->height() / 2));
  EXPECT_GT(pixel(later, capsule.x(), capsule.y()).green(), pixel(later, capsule.x(), capsule.y()).red() + 12)
      << pixel(later, capsule.x(), capsule.y()).name().toStdString();
  EXPECT_EQ(presses, std::vector<std::string>{"codex"}) << "nothing but the click connects";
}

// The guide's list scrolls, between the same edges as the buttons below
// it: at its foot the note, whose lines wrap and are never cut.
TEST_F(WelcomeViewTest, TheListScrollsToTheNoteBetweenTheButtonsEdges) {
  QWidget& window = open();
  auto* scroll = child<QScrollArea>(window, "welcomeScroll");
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  island_test_support::settle();
  QWidget* note = child<QWidget>(window, "welcomeNote");
  const QRect shown = QRect(note->mapTo(scroll->viewport(), QPoint()), note->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << shown.y() << "+" << shown.height();
  const QRect noteBox(note->mapTo(&window, QPoint()), note->size());
  QWidget* later = button(window, "welcomeLaterButton");
  QWidget* finish = button(window, "welcomeFinishButton");
  EXPECT_EQ(noteBox.left(), later->mapTo(&window, QPoint()).x());
  EXPECT_EQ(noteBox.right(), finish->mapTo(&window, QPoint(finish->width() - 1, 0)).x());
  for (const QLabel* label : note->findChildren<QLabel*>()) {
    const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
    EXPECT_GE(label->height(), needed) << label->text().toStdString();
  }
  island_test_support::renderBoth(window, "welcome-note");
}

// At twice the scale the shell opens the guide below the pill, as tall as
// the room there: on 1920x1080 (960x540) the list gives up its height; on
// 1366x768 (683x384) the guide also narrows to the window, its lines wrap,
// and its header scrolls with the list. Either way the list's own bar is
// the only one, drawn in the guide's dark look; both buttons show whole in
// the window, nothing reaches past its right edge, and the list scrolls
// from the heading to the note.
TEST_F(WelcomeViewTest, AtTwiceTheScaleTheButtonsShowInTheWindowAndTheListScrollsEverythingElse) {
  const struct {
    const char* name;
    QRect screen;
  } cases[] = {{"1920x1080", QRect(0, 0, 960, 540)}, {"1366x768", QRect(0, 0, 683, 384)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget& window = open();
    // The window asks for 840x700, which it keeps as its largest size.
    const QRect frame = app::IslandPlacement::windowFrame(c.screen, QRect(c.screen.width() / 2 - 340, 0, 680, 440),
                                                          window.maximumSize(), window.maximumSize());
    const QSize inner =
        frame.size() - QSize(app::IslandPlacement::kDecorationWidth, app::IslandPlacement::kDecorationHeight);
    window.setMinimumSize(window.minimumSize().boundedTo(inner));
    window.resize(inner);
    settled_layout::layOut(window);
    const QImage shown = island_test_support::renderBoth(window, std::string("welcome-twice-the-scale-") + c.name);

    auto* list = child<QScrollArea>(window, "welcomeScroll");
    std::vector<QScrollBar*> bars;
    for (QScrollBar* bar : window.findChildren<QScrollBar*>()) {
      if (bar->isVisible()) bars.push_back(bar);
    }
    EXPECT_EQ(bars, std::vector<QScrollBar*>{list->verticalScrollBar()});
    for (QScrollBar* bar : bars) {
      const QRect box = QRect(bar->mapTo(&window, QPoint()), bar->size()) & window.rect();
      int light = 0;
      for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
          if (pixel(shown, x, y).lightness() > 128) ++light;
        }
      }
      EXPECT_EQ(light, 0) << "in a bar of " << box.width() << "x" << box.height();
    }
    const QWidget* viewport = child<QWidget>(window, "welcomePage")->parentWidget();
    const QRect inView(viewport->mapTo(&window, QPoint()), viewport->size());
    for (const char* name : {"welcomeLaterButton", "welcomeFinishButton"}) {
      QWidget* pressed = button(window, name);
      EXPECT_TRUE(inView.contains(QRect(pressed->mapTo(&window, QPoint()), pressed->size()))) << name;
    }
    std::vector<std::string> cut;
    for (const QWidget* part : window.findChildren<QWidget*>()) {
      if (!part->isVisibleTo(&window) || part->window() != &window) continue;
      const QRect box(part->mapTo(&window, QPoint()), part->size());
      if (box.left() < inView.left() || box.right() > inView.right()) {
        cut.push_back(std::string(part->metaObject()->className()) + " " + part->objectName().toStdString());
      }
    }
    EXPECT_TRUE(cut.empty()) << cut.size() << " parts past the edge, first " << cut.front();
    // The list shows the heading at its top and the note at its end.
    for (const auto& [name, at] : {std::pair{"welcomeHeading", 0}, std::pair{"welcomeNote", list->verticalScrollBar()->maximum()}}) {
      list->verticalScrollBar()->setValue(at);
      settled_layout::layOut(window);
      QWidget* part = child<QWidget>(window, name);
      const QRect box(part->mapTo(&window, QPoint()), part->size());
      const QRect listed(list->viewport()->mapTo(&window, QPoint()), list->viewport()->size());
      EXPECT_TRUE(inView.contains(box) && (listed.contains(box) || box.bottom() < listed.top())) << name;
      island_test_support::renderBoth(window, std::string("welcome-twice-the-scale-") + c.name + "-" + name);
    }
    shell.finishWelcome();
    island_test_support::settle();
  }
}

// Return presses "进入Velmoran" wherever the focus is, even on a connect
// button: the guide is completed and gone, and nothing was connected.
TEST_F(WelcomeViewTest, ReturnEntersTheApplicationWhereverTheFocusIs) {
  QWidget& window = open();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QAbstractButton* connect = button(window, "codexConnectButton");
  connect->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(connect->hasFocus());
  QTest::keyClick(connect, Qt::Key_Return);
  EXPECT_TRUE(shell.welcomeCompleted());
  EXPECT_EQ(shell.welcomeWindow(), nullptr);
  EXPECT_TRUE(presses.empty());
}

// Both buttons and the window's own close button mark the guide completed;
// it opens again on request, showing the state as it now is.
TEST_F(WelcomeViewTest, EveryWayOfClosingMarksTheGuideCompletedAndItReopensWithTheCurrentState) {
  const struct {
    const char* name;
    void (*close)(QWidget& window);
  } cases[] = {
      {"稍后设置", [](QWidget& window) { button(window, "welcomeLaterButton")->click(); }},
      {"进入Velmoran", [](QWidget& window) { button(window, "welcomeFinishButton")->click(); }},
      {"close button", [](QWidget& window) { window.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryUserDefaults fresh;
    app::ShellWindows windows(store, fresh, {});
    windows.showWelcome();
    island_test_support::settle();
    ASSERT_NE(windows.welcomeWindow(), nullptr);
    c.close(*windows.welcomeWindow());
    island_test_support::settle();
    EXPECT_TRUE(windows.welcomeCompleted());
    EXPECT_TRUE(windows.welcomeWindow() == nullptr || !windows.welcomeWindow()->isVisible());

    store.connections().setInstalled("antigravity", true, false);
    windows.showWelcome();
    island_test_support::settle();
    ASSERT_NE(windows.welcomeWindow(), nullptr);
    EXPECT_TRUE(windows.welcomeWindow()->isVisible());
    EXPECT_EQ(badge(*windows.welcomeWindow(), "antigravity")->text(), QStringLiteral("本地观察插件已配置"));
    windows.finishWelcome();
    store.connections().setInstalled("antigravity", false, false);
  }
}

// A guide closed by one of its buttons goes at the next turn of the loop,
// or with the shell if the shell ends first: its view watches the state,
// which the shell's end may precede.
TEST_F(WelcomeViewTest, AGuideFinishedJustBeforeTheShellEndsGoesWithTheShell) {
  MemoryUserDefaults fresh;
  auto windows = std::make_unique<app::ShellWindows>(store, fresh, app::ShellWindows::IslandActions{});
  windows->showWelcome();
  island_test_support::settle();
  QPointer<QWidget> guide = windows->welcomeWindow();
  button(*guide, "welcomeFinishButton")->click();
  ASSERT_FALSE(guide.isNull()) << "not while its button's click runs";
  windows.reset();
  EXPECT_TRUE(guide.isNull());
}

}  // namespace
}  // namespace velmoran::windows
