/*
 * Checks which session CompactSessionSelector::latest picks for the compact island. Each row gives
 * a list of sessions, the requests already answered, and the session expected to win. Hidden and
 * ignored sessions drop out first; then an unanswered request beats work, work beats whatever else
 * remains, and the latest activity decides within a group. Rows with equal times fix the list
 * order as the tie-break.
 */
#include "state/compact_session_selector.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "state_test_support.h"

namespace velmoran::state {
namespace {

using S = ledger::AgentSessionState;

// A session last active `minute` minutes into the test's hour.
ledger::AgentSession at(std::string id, S state, int minute, bool hidden = false, bool ignored = false) {
  auto session = testing::sessionFor("codex", std::move(id), state);
  // Minute 3 gives 1740823380000, so a larger minute means more recent activity; the LL suffix
  // makes the product 64 bits wide.
  session.lastActivityAt = Instant::fromMillis(1'740'823'200'000 + minute * 60'000LL);
  session.isHidden = hidden;
  session.isIgnored = ignored;
  return session;
}

TEST(CompactSessionSelectorTest, ARequestSpeaksForTheIslandBeforeWorkAndWorkBeforeTheRest) {
  const struct {
    const char* name;
    std::vector<ledger::AgentSession> sessions;
    std::optional<std::string> want;  // session identifier
    // Holds the provider and the id joined by a colon, such as codex:q, while want is the bare id
    // q.
    std::set<std::string> answered = {};
  } kCases[] = {
      {"none", {}, std::nullopt},
      {"only hidden and ignored", {at("h", S::Working, 5, true), at("i", S::Working, 6, false, true)}, std::nullopt},
      {"newest working", {at("a", S::Working, 1), at("b", S::Working, 3), at("c", S::Working, 2)}, "b"},
      {"an older working one beats a newer finished one", {at("done", S::Completed, 9), at("w", S::Working, 1)}, "w"},
      {"no working one: the newest", {at("a", S::Completed, 1), at("b", S::Failed, 4)}, "b"},
      {"an older request beats newer work",
       {at("w1", S::Working, 5), at("q", S::WaitingApproval, 1), at("w2", S::Working, 9)}, "q"},
      {"the newest of the requests",
       {at("a", S::WaitingApproval, 1), at("b", S::WaitingQuestion, 3), at("c", S::WaitingPlan, 2),
        at("w", S::Working, 9)}, "b"},
      {"a request beats a newer finished one", {at("done", S::Completed, 9), at("p", S::WaitingPlan, 1)}, "p"},
      {"equal times of requests: the first", {at("a", S::WaitingQuestion, 2), at("b", S::WaitingApproval, 2)}, "a"},
      {"a hidden or ignored request is never chosen",
       {at("h", S::WaitingApproval, 9, true), at("i", S::WaitingQuestion, 8, false, true), at("w", S::Working, 1)},
       "w"},
      {"equal times: the first in the list", {at("a", S::Working, 2), at("b", S::Working, 2)}, "a"},
      {"equal times without work: the first", {at("a", S::Failed, 2), at("b", S::Completed, 2)}, "a"},
      {"a hidden working one is never chosen", {at("h", S::Working, 9, true), at("d", S::Completed, 1)}, "d"},
      {"an answered request waits for its agent: the next request speaks",
       {at("q", S::WaitingApproval, 4), at("w", S::Working, 1), at("r", S::WaitingQuestion, 2)}, "r", {"codex:q"}},
      {"every request answered: the newest working one",
       {at("q", S::WaitingApproval, 4), at("w", S::Working, 1)}, "w", {"codex:q"}},
      {"an answered request and nothing at work: the newest",
       {at("q", S::WaitingApproval, 4), at("d", S::Completed, 1)}, "q", {"codex:q"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An answered request loses its priority but remains a candidate: with q answered at minute 4
    // and d completed at minute 1, q still wins as the newest.
    const auto chosen = CompactSessionSelector::latest(c.sessions, c.answered);
    // Compared by id, since the table names no session object; an empty result becomes nullopt and
    // matches the rows where no session qualifies.
    EXPECT_EQ(chosen ? std::optional(chosen->sessionID) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace velmoran::state
