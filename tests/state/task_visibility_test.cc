/*
 * Follows what happens to the selection, the notice, the menu and the host when a task card is
 * ignored, collapsed or shown again. The fixture runs the state with live sessions and turns the
 * host's visibility calls into short strings, so a test can compare exactly what was sent. The
 * last test uses no restored sessions and no host, and works on the demo card instead.
 */
#include <gtest/gtest.h>

#include <functional>

#include "state/companion_preferences.h"
#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using ledger::AgentSession;
using S = ledger::AgentSessionState;

// ---------------------------------------------------------------- ignoring and hiding

class TaskVisibilityTest : public ::testing::Test {
 protected:
  TaskVisibilityTest() {
    store.setHost(host);
    host.onSessionHiddenChanged = [this](const AgentSession& s, bool hidden) {
      // Gives strings such as "visible:codex:a:hidden".
      calls.push_back("visible:" + s.id() + (hidden ? ":hidden" : ":shown"));
    };
    host.onSessionIgnoredChanged = [this](const AgentSession& s, bool ignored) {
      // Logs the session's own flag next to the argument. "is-ignored:on" shows that the session
      // was already updated when the host heard of it.
      calls.push_back("ignore:" + s.id() + (s.isIgnored ? ":is-ignored" : ":not-ignored") + (ignored ? ":on" : ":off"));
    };
  }

  // Scheduler and defaults are declared before the store because its constructor takes them. The
  // host also comes first, so it is destroyed after the store.
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
  std::vector<std::string> calls;
};

TEST_F(TaskVisibilityTest, IgnoringTheOnlySessionLeavesNoCard) {
  // Restoring also selects a session, so the test can ignore it without calling select.
  store.live().restore({sessionFor("codex", "a", S::Working)});
  // Opened first, so that the check below proves that ignoring closes the menu.
  store.setMoreMenuPresented(true);
  store.live().ignoreTask();
  EXPECT_EQ(calls, std::vector<std::string>{"ignore:codex:a:is-ignored:on"});
  EXPECT_FALSE(store.live().selectedID().get());
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
  EXPECT_FALSE(store.isMoreMenuPresented().get());
  // The session stays in the list, only flagged. It is the root list and the selection that leave
  // it out.
  EXPECT_TRUE(store.live().sessions().get()[0].isIgnored);
  // The override remembers the user's choice apart from the session record, which lets it outlast
  // the refresh below.
  EXPECT_TRUE(store.live().ignoreOverrides().get().at("codex:a"));
  EXPECT_FALSE(store.notice().get());  // ignoring shows nothing
  // Nothing left to ignore or hide.
  store.live().ignoreTask();
  store.live().toggleVisibility();
  // Still the one call from the first ignore: without a selection, neither action reaches the
  // host.
  EXPECT_EQ(calls.size(), 1u);
  // A refresh from a ledger that has not caught up keeps it ignored.
  store.live().restore({sessionFor("codex", "a", S::Working)});
  EXPECT_TRUE(store.live().sessions().get()[0].isIgnored);
  EXPECT_TRUE(store.live().rootSessions().empty());
}

TEST_F(TaskVisibilityTest, IgnoringMovesToTheFirstShownRootAndClearsTheNotice) {
  auto hidden = sessionFor("codex", "h", S::Working);
  hidden.isHidden = true;
  // The order matters: h comes first but is hidden, so b is the first root that can take over the
  // selection from c.
  store.live().restore({hidden, sessionFor("workbuddy", "b", S::Working), sessionFor("codex", "c", S::Working)});
  store.live().select("codex:c");
  // Set beforehand, so that the empty notice at the end shows that it was cleared and not merely
  // never set.
  store.setBackendNotice("注意");
  store.live().ignoreTask();
  EXPECT_EQ(store.live().selectedID().get(), "workbuddy:b");
  // The card has to follow the selection, not just the selected ID.
  EXPECT_EQ(store.task().get().title, "title of b");
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
  EXPECT_FALSE(store.notice().get());
}

TEST_F(TaskVisibilityTest, CollapsingALiveCardHidesItsSessionAndNamesItsTool) {
  // Two providers, so the notice shows whose name it uses. The first session is the selected one
  // after the restore.
  store.live().restore({sessionFor("workbuddy", "a", S::Working), sessionFor("codex", "b", S::Working)});
  store.live().toggleVisibility();
  EXPECT_EQ(calls, std::vector<std::string>{"visible:workbuddy:a:hidden"});
  EXPECT_TRUE(store.live().sessions().get()[0].isHidden);
  // Named after the collapsed card although the next one is now selected.
  EXPECT_EQ(store.notice().get(), "任务卡已收起；WorkBuddy任务仍会继续");
  EXPECT_EQ(store.live().selectedID().get(), "codex:b");
}

TEST_F(TaskVisibilityTest, CollapsingTheOnlyCardLeavesNoSelectionToRestore) {
  store.live().restore({sessionFor("codex", "a", S::Working)});
  store.live().toggleVisibility();
  EXPECT_EQ(store.notice().get(), "任务卡已收起；Codex任务仍会继续");
  // Hiding the only session empties the selection just as ignoring it does, but here a notice is
  // shown.
  EXPECT_FALSE(store.live().selectedID().get());
  EXPECT_FALSE(store.isTaskVisible().get());
  // The hidden list of the settings window brings it back; the toggle has
  // no card left to act on.
  store.live().toggleVisibility();
  // The second toggle adds no call, so the hidden session is not brought back by accident.
  EXPECT_EQ(calls, std::vector<std::string>{"visible:codex:a:hidden"});
  EXPECT_FALSE(store.isTaskVisible().get());
}

TEST(DemoVisibilityTest, CollapseIgnoreAndShowAgain) {
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
  // Nothing was restored, so the toggle acts on the demo card and works both ways, unlike with a
  // live session that leaves the selection when it is hidden.
  store.live().toggleVisibility();
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_EQ(store.notice().get(), "任务已收起；状态仍在模拟数据中保留");
  store.live().toggleVisibility();
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_EQ(store.notice().get(), "任务已恢复显示");

  // A pending reminder goes with the ignored card.
  store.demo().setSelectedScenario(SimulationScenario::Approval);
  store.demo().startScenario();
  store.interactions().submitOption("允许一次");
  store.demo().rejectInteraction();
  // Rejecting the submitted approval raises the reminder. The test stops if it is missing, since
  // its later disappearance would then prove nothing.
  ASSERT_TRUE(store.reminders().shown().get());
  // Copied before ignoring, to show that only the card's visibility changes and not its content.
  const auto card = store.task().get();
  store.setMoreMenuPresented(true);
  store.live().ignoreTask();
  EXPECT_FALSE(store.reminders().shown().get());
  EXPECT_TRUE(store.isTaskIgnored().get());
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isMoreMenuPresented().get());
  EXPECT_FALSE(store.notice().get());
  EXPECT_EQ(store.task().get(), card);  // the demo card stays in the store
  // One toggle undoes both flags: the card is shown again and no longer counts as ignored.
  store.live().toggleVisibility();
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
}

}  // namespace
}  // namespace velmoran::state
