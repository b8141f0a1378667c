// The keyboard goes where the user turns, under the window managers the
// island's users run: with the island's answer field typed in, a click on
// the window that had the keyboard before (which the manager still takes as
// active, and so may leave alone) gives that window the keys typed right
// after it, Enter included, whether the island collapses once the pointer
// has left or is held open; so does the manager's own key for another
// window. None of those keys reaches the island, and nothing is submitted.
// The same holds for a click on a window manager's title bar, with the keys
// sent in the same burst as the click, and while the application's main
// thread stands still; a click on another program's pop-up leaves the
// keyboard in the field. Read from the X server and the accessibility tree.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>

#include "app/island_window_manager_fixture.h"
#include "app/main_thread_stop.h"
#include "app/x_fake_input.h"
#include "ledger/sqlite_store.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/companion_preferences.h"
#include "support/manual_scheduler.h"

namespace velmoran {
namespace {

using namespace island_window_manager_fixture;
using main_thread_stop::MainThreadStop;

// The user's preferences, as the settings window saves them: Enter in the
// island's field submits the demo's answer, and the island collapses once
// the pointer has left it or is held open.
class IslandKeyboardTest : public IslandWindowManagerTest {
 protected:
  virtual bool collapsesOnPointerExit() const { return false; }

  void savePreferences() {
    testing::ManualScheduler main;
    MemoryUserDefaults defaults;
    state::AppState store(main, defaults);
    auto preferences = state::CompanionPreferences::capture(store);
    preferences.enterSubmitsAnswer = true;
    preferences.collapseOnPointerExit = collapsesOnPointerExit();
    ledger::SQLiteStoreOptions options;
    options.databasePath = paths_.ledgerPath();
    auto ledger = ledger::SQLiteStore::open(std::move(options));
    ASSERT_TRUE(ledger.ok());
    ASSERT_TRUE((*ledger)->setSettingData(*preferences.encode(), state::CompanionPreferences::kSettingsKey).ok());
  }

  std::optional<QString> answer() { return accessibility_->text(kApplication, kIsland, QStringLiteral("text"), kField); }

  // From the application's start: a click at `at` on a window that takes
  // the keyboard then, the demo's question opened, "ans1" typed into its
  // answer field.
  void typeAnAnswerAfterAClickAt(QPoint at, const std::function<bool()>& focused,
                                 const std::map<std::string, std::string>& extra = {}) {
    savePreferences();
    if (HasFatalFailure()) return;
    startPastTheGuide(extra);
    if (HasFatalFailure()) return;
    clickAt(at);
    ASSERT_TRUE(waitUntil(focused)) << "the window never took the keyboard";
    ASSERT_TRUE(openDemoQuestion()) << describeScreen() << app_->log();
    ASSERT_TRUE(click(kIsland, QStringLiteral("text"), kField));
    ASSERT_TRUE(waitUntil([&] { return accessibility_->focused(kApplication, kIsland, QStringLiteral("text"), kField) == true; }))
        << "the field never took the keyboard";
    desktop_session::outputOf({"xdotool", "type", "--delay", "50", "ans1"}, environment_);
    ASSERT_TRUE(waitUntil([&] { return answer() == QStringLiteral("ans1"); }))
        << "the field holds \"" << answer().value_or(QString()).toStdString() << "\"";
  }

  // From the application's start with a second window that takes the
  // keyboard, at a box of its own: that one clicked, then "ans1" typed into
  // the island's field.
  void typeAnAnswerFromASecondWindow() {
    second_ = std::make_unique<TypingWindow>(desktop_->display, kSecond, QRect(1000, 560, 800, 400));
    QRect box;
    ASSERT_TRUE(waitUntil([&] { return settled(kSecond, box); })) << describeScreen();
    typeAnAnswerAfterAClickAt(box.center(), [&] { return second_->focused(); });
  }

  // A point on the title bar of the window titled `title`, off the island.
  std::optional<QPoint> titleBarOf(const QString& title) const {
    const auto window = shown(title);
    if (!window || window->client.top() - window->frame.top() < 8) return std::nullopt;
    const int y = (window->frame.top() + window->client.top()) / 2;
    // Clear of the buttons at either end, and of the island at the top centre.
    const int middle = window->frame.center().x();
    return QPoint(middle < 560 || middle > 1360 ? middle : window->frame.left() + 200, y);
  }

  // From the application's start with a second window that takes the
  // keyboard, at a box of its own: that one clicked, then the demo's
  // question opened, its answer field empty and holding nothing. A click at
  // firstAt_ reaches the first window.
  void openTheQuestionBesideASecondWindow() {
    second_ = std::make_unique<TypingWindow>(desktop_->display, kSecond, QRect(1000, 560, 800, 400));
    QRect box;
    ASSERT_TRUE(waitUntil([&] { return settled(kSecond, box); })) << describeScreen();
    // Clear of the second window, wherever the manager put them.
    firstAt_ = box.left() > 400 ? QPoint(200, 900) : QPoint(1700, 900);
    savePreferences();
    if (HasFatalFailure()) return;
    startPastTheGuide();
    if (HasFatalFailure()) return;
    clickAt(box.center());
    ASSERT_TRUE(waitUntil([&] { return second_->focused(); })) << second_->focusReport();
    ASSERT_TRUE(openDemoQuestion()) << describeScreen() << app_->log();
    field_ = find(kIsland, QStringLiteral("text"), kField);
    ASSERT_TRUE(field_.has_value());
    ASSERT_TRUE(second_->focused()) << "the island took the keyboard: " << second_->focusReport();
  }

  // Returns once the application's main thread has handled what reached it
  // before: each accessibility call is answered on it, one turn of its
  // event loop after the one before, and the input it had queued is
  // handled within two turns.
  void waitUntilTheApplicationCaughtUp() {
    for (int turn = 0; turn < 3; ++turn) find(kIsland, QStringLiteral("text"), kField);
  }

  // Once the application has handled what reached it before: the keys
  // typed now reach the first window after what it `had`, the keyboard
  // stays there, the field holds nothing and nothing of the application
  // holds the pointer's buttons.
  void expectTheFirstWindowKeepsTheKeyboard(const std::string& had) {
    waitUntilTheApplicationCaughtUp();
    x_fake_input::FakeInput input(desktop_->display);
    ASSERT_TRUE(input.ok());
    input.type("def").send();
    EXPECT_TRUE(waitUntil([&] { return typing_->typed() == had + "def"; }))
        << "the window got \"" << typing_->typed() << "\": " << typing_->focusReport();
    EXPECT_TRUE(typing_->focused()) << typing_->focusReport();
    EXPECT_TRUE(rootButtonFree(desktop_->display)) << "the application still holds the button";
    EXPECT_EQ(answer().value_or(QString()), QString());
  }

  // Whether another client may take a press of the first button on
  // `display`'s root (with a modifier no one else binds), as a window
  // manager or a tool does: nothing of the application holds it.
  static bool rootButtonFree(const std::string& display) {
    bool free = false;
    x_window_stack::detail::onDisplay(display, [&](xcb_connection_t* connection, xcb_window_t root) {
      xcb_generic_error_t* error = xcb_request_check(
          connection, xcb_grab_button_checked(connection, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                                              XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_BUTTON_INDEX_1,
                                              XCB_MOD_MASK_3));
      free = error == nullptr;
      std::free(error);
      if (free) xcb_ungrab_button(connection, XCB_BUTTON_INDEX_1, root, XCB_MOD_MASK_3);
      x_window_stack::detail::deliver(connection);
    });
    return free;
  }

  // The island, open again where it collapsed, holds the answer as it was
  // typed, not submitted.
  void expectTheAnswerAsTyped() {
    restOnThePill();
    EXPECT_TRUE(waitUntil([&] { return answer() == QStringLiteral("ans1"); }))
        << "the field holds \"" << answer().value_or(QString()).toStdString() << "\"";
    EXPECT_FALSE(find(kIsland, kLabel, QStringLiteral("已提交，等待确认")).has_value()) << "the answer was submitted";
  }

  inline static const QString kSecond = QStringLiteral("Velmoran-test-second");
  std::unique_ptr<TypingWindow> second_;
  QPoint firstAt_;
  std::optional<QRect> field_;  // the answer field's box
};

// A keyboard test under the window manager its parameter names: the
// parameter is the manager's name, or a tuple that starts with it.
template <typename Param>
class IslandKeyboardManagersTest : public IslandKeyboardTest, public ::testing::WithParamInterface<Param> {
 protected:
  std::string windowManagerName() const override {
    if constexpr (std::is_same_v<Param, const char*>) {
      return this->GetParam();
    } else {
      return std::get<0>(this->GetParam());
    }
  }
};

// The window manager, and whether the island collapses once the pointer
// has left it ("鼠标移开后收起").
using Case = std::tuple<const char*, bool>;

class IslandKeyboardClickTest : public IslandKeyboardManagersTest<Case> {
 protected:
  bool collapsesOnPointerExit() const override { return std::get<1>(GetParam()); }
};

TEST_P(IslandKeyboardClickTest, AClickOnTheWindowThatHadTheKeyboardGivesItTheKeysTypedRightAfter) {
  const QPoint away(200, 900);
  typeAnAnswerAfterAClickAt(away, [&] { return typing_->focused(); });
  if (HasFatalFailure()) return;
  // The keys at once: nothing waits for the keyboard to move.
  ASSERT_FALSE(showsWhole(kIsland, away));
  clickAt(away);
  desktop_session::outputOf({"xdotool", "key", "--delay", "50", "l", "s", "Return"}, environment_);
  EXPECT_TRUE(waitUntil([&] { return typing_->typed() == "ls\n"; }))
      << "the window got \"" << typing_->typed() << "\": " << typing_->focusReport();
  expectTheAnswerAsTyped();
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_Collapsing" : "_HeldOpen");
}

// Every manager with the island held open; those that keep the window
// active (the click changes nothing for them) with the collapse as well.
INSTANTIATE_TEST_SUITE_P(Managers, IslandKeyboardClickTest,
                         ::testing::Values(Case{"openbox", false}, Case{"i3", false}, Case{"kwin_x11", false},
                                           Case{"xfwm4", false}, Case{"fluxbox", false}, Case{"icewm", false},
                                           Case{"metacity", false}, Case{"i3", true}, Case{"fluxbox", true},
                                           Case{"icewm", true}),
                         caseName);

// Two windows that take the keyboard, one of them with it, and the island
// held open: the window manager's own key for the next window (Alt+Tab; i3's
// focus command, which its keys run) gives that window the keys typed
// next. i3 names it active without moving the keyboard there.
using IslandKeyboardKeyBindingTest = IslandKeyboardManagersTest<const char*>;

TEST_P(IslandKeyboardKeyBindingTest, TheManagersKeyForAnotherWindowGivesItTheKeyboard) {
  auto second = std::make_unique<TypingWindow>(desktop_->display);
  ASSERT_TRUE(waitUntil([&] { return second->focused(); })) << typing_->focusReport();
  // The point lies in the first window where i3 tiles them side by side,
  // in the second where the other managers stack them.
  const QPoint at(200, 900);
  TypingWindow* had = nullptr;
  typeAnAnswerAfterAClickAt(at, [&] {
    had = typing_->focused() ? typing_.get() : second->focused() ? second.get() : nullptr;
    return had != nullptr;
  });
  if (HasFatalFailure()) return;
  TypingWindow& other = had == typing_.get() ? *second : *typing_;
  if (isI3()) {
    desktop_session::outputOf({"i3-msg", "focus", had == typing_.get() ? "right" : "left"}, environment_);
  } else {
    desktop_session::outputOf({"xdotool", "key", "alt+Tab"}, environment_);
  }
  ASSERT_TRUE(waitUntil([&] { return other.focused(); })) << other.focusReport();
  desktop_session::outputOf({"xdotool", "key", "--delay", "50", "l", "s", "Return"}, environment_);
  EXPECT_TRUE(waitUntil([&] { return other.typed() == "ls\n"; })) << "the window got \"" << other.typed() << "\"";
  expectTheAnswerAsTyped();
}

std::string managerName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Managers, IslandKeyboardKeyBindingTest, ::testing::Values("i3", "fluxbox", "icewm"),
                         managerName);

// The window manager, and whether the title bar clicked is the other
// window's (true) or that of the window that had the keyboard.
using TitleBarCase = std::tuple<const char*, bool>;

using IslandKeyboardTitleBarTest = IslandKeyboardManagersTest<TitleBarCase>;

// The click on a title bar and the keys after it reach the X server in one
// burst, before any client can answer the press: the keys reach the
// window's client only where the keyboard is handed to that client, not to
// the manager's frame, before the press goes on and before the keys do.
TEST_P(IslandKeyboardTitleBarTest, AClickOnATitleBarGivesItsWindowTheKeysSentWithTheClick) {
  typeAnAnswerFromASecondWindow();
  if (HasFatalFailure()) return;
  const bool other = std::get<1>(GetParam());
  TypingWindow& target = other ? *typing_ : *second_;
  const auto titleBar = titleBarOf(other ? kTyping : kSecond);
  ASSERT_TRUE(titleBar.has_value()) << "no title bar:" << describeScreen();
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  input.click(*titleBar).type("ls\n").send();
  EXPECT_TRUE(waitUntil([&] { return target.typed() == "ls\n"; }))
      << "the window got \"" << target.typed() << "\": " << target.focusReport();
  expectTheAnswerAsTyped();
}

std::string titleBarCaseName(const ::testing::TestParamInfo<TitleBarCase>& info) {
  return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_Other" : "_HadTheKeyboard");
}

INSTANTIATE_TEST_SUITE_P(Managers, IslandKeyboardTitleBarTest,
                         ::testing::Combine(::testing::Values("metacity", "xfwm4", "i3"), ::testing::Bool()),
                         titleBarCaseName);

class IslandKeyboardOnOpenboxTest : public IslandKeyboardTest {};

// An input method's candidate list (another program's override-redirect
// window) shows over the terminal while the user types into the island; a
// click on it reaches it, and the keys sent with the click still reach the
// field.
TEST_F(IslandKeyboardOnOpenboxTest, AClickOnAnotherProgramsPopUpLeavesTheKeyboardInTheField) {
  const QPoint away(200, 900);
  typeAnAnswerAfterAClickAt(away, [&] { return typing_->focused(); });
  if (HasFatalFailure()) return;
  PopUpWindow candidates(desktop_->display, QRect(100, 850, 300, 120));
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  input.click(away).type("xy").send();
  EXPECT_TRUE(waitUntil([&] { return answer() == QStringLiteral("ans1xy"); }))
      << "the field holds \"" << answer().value_or(QString()).toStdString() << "\": " << typing_->focusReport();
  EXPECT_EQ(candidates.presses(), 1);
  EXPECT_EQ(typing_->typed(), "");
}

class IslandKeyboardOnI3Test : public IslandKeyboardTest {
 protected:
  std::string windowManagerName() const override { return "i3"; }
};

// With the island's field typed in, the application's main thread stands
// still for 3 s (a slow call, a hang); meanwhile a click on the other
// window and the keys sent with it reach that window at once. i3 keeps the
// window that had the keyboard active, so the keyboard moves only through
// the application.
TEST_F(IslandKeyboardOnI3Test, AClickAndItsKeysGoOnWhileTheMainThreadStandsStill) {
  typeAnAnswerFromASecondWindow();
  if (HasFatalFailure()) return;
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  {
    MainThreadStop stop(app_->pid());
    ASSERT_TRUE(stop.stopped()) << "the main thread could not be stopped";
    const auto released = std::chrono::steady_clock::now() + 3s;
    input.click({200, 900}).type("ls\n").send();
    EXPECT_TRUE(waitUntil([&] { return typing_->typed() == "ls\n"; }, 2s))
        << "the window got \"" << typing_->typed() << "\": " << typing_->focusReport();
    // The stand-still lasts its 3 s whatever happened.
    std::this_thread::sleep_until(released);
  }
  expectTheAnswerAsTyped();
}

// How the keyboard moves on from the second window to the first after the
// press on the field: a click on the first window 0.1 s later; a click on
// it in the same write, so in the same millisecond of the server's clock
// (a manager that gives it the keyboard as of that press leaves the server
// taking a move stamped with the field's press time as recent); or the
// window manager's key for the next window (Alt+Tab), with no press after
// the field's at all, so that only the press's own server time tells the
// field the keyboard has moved on.
enum class MovedOn { ClickLater, ClickInTheSameMillisecond, ManagersKey };
using LatePressCase = std::tuple<const char*, MovedOn>;
using IslandKeyboardLatePressTest = IslandKeyboardManagersTest<LatePressCase>;

// The application's main thread stands still 0.4 s (ptrace, as a slow
// frame or a busy moment holds it) while the user, with the second window
// active, clicks the island's answer field, then moves the keyboard on to
// the first window and types there once it has it. When the thread goes
// on, the press on the field it comes to takes nothing: every key reaches
// the first window, the keyboard stays there, and nothing of the
// application holds the pointer's buttons.
TEST_P(IslandKeyboardLatePressTest, APressOnTheFieldHandledAfterTheKeyboardMovedOnTakesNothing) {
  openTheQuestionBesideASecondWindow();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rootButtonFree(desktop_->display)) << "another client holds the button already";
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  {
    MainThreadStop stop(app_->pid());
    ASSERT_TRUE(stop.stopped()) << "the main thread could not be stopped";
    const auto released = std::chrono::steady_clock::now() + 400ms;
    input.click(field_->center());
    switch (std::get<1>(GetParam())) {
      case MovedOn::ClickLater:
        input.send();
        std::this_thread::sleep_for(100ms);
        input.click(firstAt_).send();
        break;
      case MovedOn::ClickInTheSameMillisecond:
        input.click(firstAt_).send();
        break;
      case MovedOn::ManagersKey:
        input.send();
        desktop_session::outputOf({"xdotool", "key", "alt+Tab"}, environment_);
        break;
    }
    ASSERT_TRUE(waitUntil([&] { return typing_->focused(); })) << typing_->focusReport();
    input.type("abc").send();
    std::this_thread::sleep_until(released);
  }
  expectTheFirstWindowKeepsTheKeyboard("abc");
}

std::string latePressCaseName(const ::testing::TestParamInfo<LatePressCase>& info) {
  constexpr const char* kMoves[] = {"", "_ClickInTheSameMillisecond", "_ManagersKey"};
  return std::string(std::get<0>(info.param)) + kMoves[static_cast<int>(std::get<1>(info.param))];
}

// A click later under every manager; a click in the same millisecond where
// the manager moves the keyboard as of the click itself (openbox, i3); the
// manager's key where Alt+Tab moves it (fluxbox, icewm).
INSTANTIATE_TEST_SUITE_P(
    Managers, IslandKeyboardLatePressTest,
    ::testing::Values(LatePressCase{"openbox", MovedOn::ClickLater}, LatePressCase{"i3", MovedOn::ClickLater},
                      LatePressCase{"kwin_x11", MovedOn::ClickLater}, LatePressCase{"xfwm4", MovedOn::ClickLater},
                      LatePressCase{"fluxbox", MovedOn::ClickLater}, LatePressCase{"icewm", MovedOn::ClickLater},
                      LatePressCase{"metacity", MovedOn::ClickLater},
                      LatePressCase{"openbox", MovedOn::ClickInTheSameMillisecond},
                      LatePressCase{"i3", MovedOn::ClickInTheSameMillisecond},
                      LatePressCase{"fluxbox", MovedOn::ManagersKey}, LatePressCase{"icewm", MovedOn::ManagersKey}),
    latePressCaseName);

// The window manager, and the pause between the clicks of a burst (none:
// one write).
using BurstCase = std::tuple<const char*, int>;

using IslandKeyboardBurstTest = IslandKeyboardManagersTest<BurstCase>;

// With the second window active, clicks alternate fast between the
// island's answer field and the first window, the last on the window,
// while the application's main thread stands still (ptrace): once it has
// gone on and handled them all, the window has the keyboard and the keys
// typed then, and nothing of the application holds the pointer's buttons.
TEST_P(IslandKeyboardBurstTest, AFastBurstOfClicksEndingOnAnotherWindowLeavesItTheKeyboard) {
  openTheQuestionBesideASecondWindow();
  if (HasFatalFailure()) return;
  const auto pause = std::chrono::milliseconds(std::get<1>(GetParam()));
  x_fake_input::FakeInput input(desktop_->display);
  ASSERT_TRUE(input.ok());
  {
    MainThreadStop stop(app_->pid());
    ASSERT_TRUE(stop.stopped()) << "the main thread could not be stopped";
    for (int round = 0; round < 5; ++round) {
      for (const QPoint at : {field_->center(), firstAt_}) {
        input.click(at);
        if (pause.count() > 0) {
          input.send();
          std::this_thread::sleep_for(pause);
        }
      }
    }
    input.send();
    ASSERT_TRUE(waitUntil([&] { return typing_->focused(); })) << typing_->focusReport();
  }
  expectTheFirstWindowKeepsTheKeyboard("");
}

std::string burstCaseName(const ::testing::TestParamInfo<BurstCase>& info) {
  return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) + "ms";
}

INSTANTIATE_TEST_SUITE_P(Managers, IslandKeyboardBurstTest,
                         ::testing::Values(BurstCase{"openbox", 2}, BurstCase{"icewm", 0}, BurstCase{"icewm", 2}),
                         burstCaseName);

// The application started with `-display` naming the island's display
// while DISPLAY names another: the keyboard's watch holds the buttons of
// the island's display only, and hands the keyboard on there. i3 keeps the
// window that had the keyboard active, so a click on it moves the
// keyboard only through the watch.
TEST_F(IslandKeyboardOnI3Test, TheKeyboardIsWatchedOnTheDisplayTheIslandIsOn) {
  desktop_session::PrivateDesktop elsewhere({.bus = false, .display = true, .notificationDaemon = false});
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error;
  applicationArguments_ = {"-display", desktop_->display};
  const QPoint away(200, 900);
  typeAnAnswerAfterAClickAt(away, [&] { return typing_->focused(); }, {{"DISPLAY", elsewhere.display}});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(rootButtonFree(elsewhere.display)) << "the buttons of the display DISPLAY names are held";
  ASSERT_FALSE(showsWhole(kIsland, away));
  clickAt(away);
  desktop_session::outputOf({"xdotool", "key", "--delay", "50", "l", "s", "Return"}, environment_);
  EXPECT_TRUE(waitUntil([&] { return typing_->typed() == "ls\n"; }))
      << "the window got \"" << typing_->typed() << "\": " << typing_->focusReport();
  expectTheAnswerAsTyped();
}

// A display of two screens, the application on the one the parameter
// names (DISPLAY ":N.0" or ":N.1"), no window manager: a click on the
// island's answer field gives it the keys typed after it. The server sends
// a raw press once for each root it is selected on, and the field's own
// press heard twice in its millisecond would count as a later one, which
// takes the keyboard from it.
class IslandKeyboardOnTwoScreensTest : public IslandKeyboardTest, public ::testing::WithParamInterface<int> {
 protected:
  bool windowManager() const override { return false; }
  int screens() const override { return 2; }
  void SetUp() override {
    SettingsAppTest::SetUp();
    if (HasFatalFailure()) return;
    // What the test reads and does, on the application's screen.
    desktop_->display += "." + std::to_string(GetParam());
    environment_["DISPLAY"] = desktop_->display;
    typing_ = std::make_unique<TypingWindow>(desktop_->display);
    ASSERT_TRUE(waitUntil([&] { return settled(kTyping, typingBox_); })) << describeScreen();
  }
};

TEST_P(IslandKeyboardOnTwoScreensTest, AClickOnTheFieldTakesTheKeysTypedAfterIt) {
  // No window manager gives the window the keyboard: it stays with what
  // lies under the pointer until the field takes it.
  typeAnAnswerAfterAClickAt(typingBox_.center() + QPoint(0, 200), [] { return true; });
}

INSTANTIATE_TEST_SUITE_P(Screens, IslandKeyboardOnTwoScreensTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return "Screen" + std::to_string(param.param);
                         });

}  // namespace
}  // namespace velmoran
