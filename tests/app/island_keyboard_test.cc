// The keyboard goes where the user turns, under the window managers the
// island's users run: with the island's answer field typed in, a click on
// the window that had the keyboard before (which the manager still takes as
// active, and so may leave alone) gives that window the keys typed right
// after it, Enter included, whether the island collapses once the pointer
// has left or is held open; so does the manager's own key for another
// window. None of those keys reaches the island, and nothing is submitted.
// Read from the X server and the accessibility tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "app/island_window_manager_fixture.h"
#include "ledger/sqlite_store.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/companion_preferences.h"
#include "support/manual_scheduler.h"

namespace velmoran {
namespace {

using namespace island_window_manager_fixture;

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
  void typeAnAnswerAfterAClickAt(QPoint at, const std::function<bool()>& focused) {
    savePreferences();
    if (HasFatalFailure()) return;
    startPastTheGuide();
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

  // The island, open again where it collapsed, holds the answer as it was
  // typed, not submitted.
  void expectTheAnswerAsTyped() {
    restOnThePill();
    EXPECT_TRUE(waitUntil([&] { return answer() == QStringLiteral("ans1"); }))
        << "the field holds \"" << answer().value_or(QString()).toStdString() << "\"";
    EXPECT_FALSE(find(kIsland, kLabel, QStringLiteral("已提交，等待确认")).has_value()) << "the answer was submitted";
  }
};

// The window manager, and whether the island collapses once the pointer
// has left it ("鼠标移开后收起").
using Case = std::tuple<const char*, bool>;

class IslandKeyboardClickTest : public IslandKeyboardTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::string windowManagerName() const override { return std::get<0>(GetParam()); }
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
class IslandKeyboardKeyBindingTest : public IslandKeyboardTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string windowManagerName() const override { return GetParam(); }
};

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

}  // namespace
}  // namespace velmoran
