/*
 * Performs the user's actions on session cards, such as select, open, hide, restore and pin, and
 * checks the selection, the shown card and what the host is told. Each test restores a list, acts
 * on ids of the form "codex:a", and compares the store with the recorded calls. Hiding, ignoring
 * and pinning are separate flags, while automatic hiding keeps its own sets of ids. A later
 * restore brings in the ledger's view again, so some tests check which local changes outlast it.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using ledger::AgentSession;
using S = ledger::AgentSessionState;

// Keeps the order of the store, so comparing with a list checks the order of the cards as well as
// their presence.
std::vector<std::string> shownIDs(const AppState& store) {
  std::vector<std::string> out;
  for (const auto& root : store.live().rootSessions()) out.push_back(root.id());
  return out;
}

class SessionActionsTest : public ::testing::Test {
 protected:
  // Turns each callback into one line of text, so a test can compare target, direction and order
  // in one step.
  SessionActionsTest() {
    store.setHost(host);
    host.onSessionHiddenChanged = [this](const AgentSession& s, bool hidden) {
      calls.push_back("visible:" + s.id() + (hidden ? ":hidden" : ":shown"));
    };
    host.onSessionPinnedChanged = [this](const AgentSession& s, bool pinned) {
      // The session's own flag is recorded next to the new value. This shows that the host
      // receives the session as it was before the change: "was-unpinned" comes with "on".
      calls.push_back("pin:" + s.id() + (s.isPinned ? ":was-pinned" : ":was-unpinned") + (pinned ? ":on" : ":off"));
    };
    host.onSessionIgnoredChanged = [this](const AgentSession& s, bool ignored) {
      calls.push_back("ignore:" + s.id() + (ignored ? ":on" : ":off"));
    };
  }

  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
  std::vector<std::string> calls;
};

TEST_F(SessionActionsTest, SelectOnlyReachesShownCards) {
  auto hidden = sessionFor("codex", "h", S::Working);
  hidden.isHidden = true;
  store.live().restore({sessionFor("codex", "a", S::Working), sessionFor("codex", "b", S::Completed), hidden,
                             sessionFor("codex", "d", S::Detected)});
  store.live().select("codex:b");
  EXPECT_EQ(store.live().selectedID().get(), "codex:b");
  EXPECT_EQ(store.task().get().title, "title of b");
  // One hidden card, one that is only detected and one unknown id. Each attempt must leave the
  // earlier selection alone instead of clearing it.
  for (const char* unreachable : {"codex:h", "codex:d", "codex:nothing"}) {
    store.live().select(unreachable);
    EXPECT_EQ(store.live().selectedID().get(), "codex:b") << unreachable;
  }
}

TEST_F(SessionActionsTest, OpenShowsActiveRootsEvenWhenHiddenOrIgnored) {
  auto hidden = sessionFor("codex", "h", S::Failed);
  hidden.isHidden = true;
  auto ignored = sessionFor("codex", "i", S::WaitingApproval);
  ignored.isIgnored = true;
  store.live().restore({sessionFor("codex", "a", S::Working), hidden, ignored,
                             sessionFor("codex", "c", S::Completed), sessionFor("codex", "d", S::Detected)});

  // Neither a completed nor a merely detected root counts as active, so both calls leave the first
  // card selected.
  store.live().open("codex:c");
  store.live().open("codex:d");
  EXPECT_EQ(store.live().selectedID().get(), "codex:a");

  store.live().open("codex:h");
  EXPECT_EQ(store.live().selectedID().get(), "codex:h");
  // The session keeps its place in the restored list, so index 1 is "h". Opening cleared its
  // hidden flag, and the host is told below.
  EXPECT_FALSE(store.live().sessions().get()[1].isHidden);
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_EQ(calls, std::vector<std::string>{"visible:codex:h:shown"});

  store.live().open("codex:i");
  EXPECT_EQ(store.task().get().title, "title of i");
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
  ASSERT_EQ(store.live().ignoredRootSessions().size(), 1u);  // still in the ignored list
  // The retention timer firing later does not take the opened card away.
  store.live().setCompletedRetentionMinutes(1);
  scheduler.advance(120);
  EXPECT_EQ(store.live().selectedID().get(), "codex:i");
  EXPECT_TRUE(store.isTaskVisible().get());
  // The next refresh does: an ignored session is not a card of the island.
  store.live().restore(store.live().sessions().get());
  // The refresh passes the store its own sessions, so nothing in the data differs. The selection
  // falls back to the first root that may be shown.
  EXPECT_EQ(store.live().selectedID().get(), "codex:a");
}

TEST_F(SessionActionsTest, HidingTheSelectedCardMovesToTheNextAndReportsIt) {
  store.live().restore({sessionFor("codex", "a", S::Working), sessionFor("codex", "b", S::Working)});
  store.live().setHidden("codex:a", true);
  EXPECT_EQ(calls, std::vector<std::string>{"visible:codex:a:hidden"});
  EXPECT_EQ(store.live().selectedID().get(), "codex:b");
  EXPECT_EQ(store.task().get().title, "title of b");
  EXPECT_TRUE(store.isTaskVisible().get());
  store.live().setHidden("codex:b", true);
  // With no root left to take over, the selection becomes empty and the card disappears.
  EXPECT_FALSE(store.live().selectedID().get());
  EXPECT_FALSE(store.isTaskVisible().get());
}

// Sub-agents have no card of their own, so the host is told but the selection and the parent's
// card stay equal to what they were.
TEST_F(SessionActionsTest, HidingASubAgentOnlySetsItsFlag) {
  store.live().restore({sessionFor("codex", "a", S::Working), sessionFor("codex", "k", S::Working, "a")});
  const auto card = store.task().get();
  store.live().setHidden("codex:k", true);
  EXPECT_TRUE(store.live().sessions().get()[1].isHidden);
  EXPECT_EQ(calls, std::vector<std::string>{"visible:codex:k:hidden"});
  EXPECT_EQ(store.live().selectedID().get(), "codex:a");
  EXPECT_EQ(store.task().get(), card);
}

TEST_F(SessionActionsTest, ShowingRulesForRestoredSets) {
  auto detected = sessionFor("codex", "d", S::Detected);
  detected.isHidden = true;
  auto working = sessionFor("codex", "w", S::Working);
  working.isHidden = true;
  auto done = sessionFor("codex", "c", S::Completed);
  // An end two hours back is past the one hour retention, so the restore itself hides this card.
  done.lastActivityAt = done.lastActivityAt.plusSeconds(-7200);  // due at once
  store.live().restore({sessionFor("codex", "a", S::Working), detected, working, done});
  ASSERT_TRUE(store.live().autoHiddenIDs().get().contains("codex:c"));

  // A detected root is not shown by default, so clearing its flag is not enough and it must be
  // marked as explicitly restored. The working one below needs no such mark.
  store.live().setHidden("codex:d", false);
  EXPECT_TRUE(store.live().explicitlyRestoredIDs().get().contains("codex:d"));
  store.live().setHidden("codex:w", false);
  EXPECT_FALSE(store.live().explicitlyRestoredIDs().get().contains("codex:w"));
  // An auto-hidden card brought back stays: dismissed and explicitly restored.
  store.live().setHidden("codex:c", false);
  EXPECT_TRUE(store.live().autoHideDismissedIDs().get().contains("codex:c"));
  EXPECT_TRUE(store.live().explicitlyRestoredIDs().get().contains("codex:c"));
  // A whole day passes, so the completed card would be hidden again if the dismissal did not hold.
  scheduler.advance(24 * 3600);
  EXPECT_EQ(shownIDs(store), (std::vector<std::string>{"codex:a", "codex:d", "codex:w", "codex:c"}));
}

TEST_F(SessionActionsTest, RestoringAnIgnoredSession) {
  auto ignored = sessionFor("codex", "i", S::Working);
  ignored.isIgnored = true;
  store.live().restore({sessionFor("codex", "a", S::Working), ignored});
  store.live().restoreIgnored("codex:a");  // not ignored: nothing
  EXPECT_TRUE(calls.empty());
  store.live().restoreIgnored("codex:i");
  EXPECT_EQ(calls, std::vector<std::string>{"ignore:codex:i:off"});
  EXPECT_EQ(store.live().selectedID().get(), "codex:i");
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
  // The false is kept as an override, which lets the choice outlast a refresh that still calls the
  // session ignored.
  EXPECT_EQ(store.live().ignoreOverrides().get().at("codex:i"), false);
}

TEST_F(SessionActionsTest, PinningTakesACardOutOfAutoHideAndUnpinningPutsItBack) {
  auto done = sessionFor("codex", "c", S::Completed);
  store.live().restore({done});
  store.live().togglePinned();
  EXPECT_TRUE(store.task().get().isPinned);
  EXPECT_TRUE(store.live().sessions().get()[0].isPinned);
  EXPECT_EQ(calls, std::vector<std::string>{"pin:codex:c:was-unpinned:on"});
  // One hour beyond the due time, so the pin alone keeps the card here.
  scheduler.advance(2 * 3600);
  EXPECT_EQ(shownIDs(store), std::vector<std::string>{"codex:c"});

  store.live().togglePinned();
  // A dismissal left behind would keep the card out of automatic hiding even without its pin.
  EXPECT_FALSE(store.live().autoHideDismissedIDs().get().contains("codex:c"));
  // Already past its due time: hidden by the pass the unpin triggers.
  EXPECT_TRUE(shownIDs(store).empty());
  EXPECT_EQ(calls.back(), "pin:codex:c:was-pinned:off");
}

TEST_F(SessionActionsTest, PinWithoutASelectionInLiveModeChangesNothing) {
  store.live().restore({sessionFor("codex", "a", S::Working)});
  // Hiding the only card is how the test gets live mode without a selection; the two assertions
  // below confirm it.
  store.live().setHidden("codex:a", true);
  ASSERT_TRUE(store.live().isLiveMode().get());
  ASSERT_FALSE(store.live().selectedID().get());
  const auto card = store.task().get();
  // Removes the entry from hiding, so that the final check sees only what togglePinned does.
  calls.clear();
  store.live().togglePinned();
  EXPECT_EQ(store.task().get(), card);
  EXPECT_TRUE(calls.empty());
}

// This store has no host, and both restores use the same list, as if the ledger never learned of
// the actions. The hidden flag goes back to the ledger's value, while the restored session stays
// unignored through its override.
TEST_F(SessionActionsTest, WithoutCallbacksTheNextRefreshUndoesHideButNotIgnoreRestore) {
  AppState bare{scheduler, defaults};
  auto ignored = sessionFor("codex", "i", S::Working);
  ignored.isIgnored = true;
  const std::vector<AgentSession> ledgerView = {sessionFor("codex", "a", S::Working), ignored};
  bare.live().restore(ledgerView);
  bare.live().setHidden("codex:a", true);
  bare.live().restoreIgnored("codex:i");
  bare.live().restore(ledgerView);
  EXPECT_FALSE(bare.live().sessions().get()[0].isHidden);
  EXPECT_FALSE(bare.live().sessions().get()[1].isIgnored);
}

}  // namespace
}  // namespace velmoran::state
