/*
 * Pins down when a finished task may be hidden without the user asking. One test covers which
 * states count as finished, the other the conditions that still keep such a session visible: a
 * pin, an answer awaiting confirmation or an unfinished child.
 */
#include "state/task_auto_hide_policy.h"

#include <gtest/gtest.h>

#include "state_test_support.h"

namespace velmoran::state {
namespace {

using S = ledger::AgentSessionState;
using testing::sessionFor;

TEST(TaskAutoHidePolicyTest, OnlyCompletedCancelledAndClosedAreFinished) {
  for (const S state : ledger::kAllAgentSessionStates) {
    SCOPED_TRACE(ledger::rawValue(state));
    // Failed is left out, so a failure stays on view until someone deals with it.
    EXPECT_EQ(TaskAutoHidePolicy::isTerminalCandidate(state),
              state == S::Completed || state == S::Cancelled || state == S::Closed);
  }
}

TEST(TaskAutoHidePolicyTest, AFinishedQuietUnpinnedSessionMayBeHidden) {
  // Completed and otherwise ready to be hidden, so the pin alone decides the result.
  auto pinned = sessionFor("codex", "a", S::Completed);
  pinned.isPinned = true;
  const struct {
    const char* name;
    ledger::AgentSession session;
    bool pending;
    // States of the child sessions. One unfinished child is enough to block hiding: {Completed,
    // Working} gives false, while {Cancelled, Completed} gives true. An empty list blocks nothing.
    std::vector<S> children;
    bool want;
  } kCases[] = {
      {"completed, no children", sessionFor("codex", "a", S::Completed), false, {}, true},
      {"closed, children finished", sessionFor("codex", "a", S::Closed), false, {S::Cancelled, S::Completed}, true},
      {"pinned", pinned, false, {}, false},
      {"answer awaiting confirmation", sessionFor("codex", "a", S::Completed), true, {}, false},
      {"a child still working", sessionFor("codex", "a", S::Completed), false, {S::Completed, S::Working}, false},
      {"a child failed", sessionFor("codex", "a", S::Completed), false, {S::Failed}, false},
      {"failed", sessionFor("codex", "a", S::Failed), false, {}, false},
      {"detected", sessionFor("codex", "a", S::Detected), false, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TaskAutoHidePolicy::canAutoHide(c.session, c.pending, c.children), c.want);
  }
}

}  // namespace
}  // namespace velmoran::state
