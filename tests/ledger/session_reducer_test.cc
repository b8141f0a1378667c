/*
 * Checks the reducer, which takes one event and the session before it, if there is one, and
 * returns the session after it. An ignored event gives the old session back unchanged, while an
 * applied one moves the last activity time and raises the revision by one. A table crosses event
 * types with previous states, and the later tests pin timing limits, error codes, revival of stale
 * sessions, field and title updates, and the state predicates.
 */
#include "ledger/session_reducer.h"

#include <vector>

#include <gtest/gtest.h>

namespace velmoran::ledger {
namespace {

using State = AgentSessionState;
using Type = AgentEventType;

// The common reference time: session() uses it as the last activity, so the offset given to
// afterLast is the gap the reducer sees. A negative offset makes an event older than the session.
const Instant kLast = Instant::fromMillis(1'740'816'930'250);

Instant afterLast(std::int64_t millis) { return Instant::fromMillis(kLast.millis + millis); }

NormalizedEvent event(Type type, Instant at, std::map<std::string, std::string> payload = {}) {
  NormalizedEvent e;
  e.provider = "codex";
  e.source = "hook";
  e.eventID = "e";
  e.sessionID = "s1";
  e.type = type;
  e.occurredAt = at;
  e.payload = std::move(payload);
  // The digest has to read e.payload, because the parameter has just been moved from.
  e.payloadDigest = NormalizedEvent::digest(e.payload);
  return e;
}

AgentSession session(State state, std::optional<std::string> errorCode = std::nullopt) {
  AgentSession s;
  s.provider = "codex";
  s.sessionID = "s1";
  s.title = "velmoran · Codex 工作会话";
  s.projectName = "velmoran";
  s.state = state;
  s.errorCode = std::move(errorCode);
  // First seen lies a minute before the last activity, so a mix-up of the two times would show.
  s.firstSeenAt = Instant::fromMillis(kLast.millis - 60'000);
  s.lastActivityAt = kLast;
  // Starting at 3 makes an applied event give 4, which cannot be confused with the 1 of a newly
  // created session.
  s.revision = 3;
  return s;
}

// What an event should do to a session of one column of the transition table.
struct Want {
  // Ignored means the session comes back untouched. Kept means the event is applied, so time and
  // revision move, but the state stays. WorkingIfWaiting turns the three waiting states into
  // Working and leaves other active states alone.
  enum Kind { Ignored, Kept, WorkingIfWaiting, Becomes } kind;
  // Read only when the kind is Becomes.
  State state = State::Detected;
};
constexpr Want kIgnored{Want::Ignored};
constexpr Want kKept{Want::Kept};
constexpr Want to(State state) { return Want{Want::Becomes, state}; }

TEST(SessionReducerTest, TransitionTable) {
  // Columns: no previous session, each active state, each turn-ended state,
  // closed, closed and stale-marked. Events come 10 s after the last activity.
  struct Row {
    const char* name;
    std::vector<Type> types;
    std::map<std::string, std::string> payload;
    // Gives the event a parent session id. For a finished sub-agent this decides the outcome: with
    // a parent the session completes, without one an active session keeps its state.
    bool namesParent;
    // Both closed columns hold a Closed session; closedStale also carries the error code
    // stale_no_activity, which lets events through that a plainly closed session ignores.
    Want none, active, turnEnded, closed, closedStale;
  };
  // A plainly closed session reopens only on a start or a prompt. Events that name no state of
  // their own, such as usage, are kept on an active session, ignored after a turn has ended, and
  // bring a stale one back to Working. Results are matched exactly, so "Completed" with a capital
  // acts like no result at all. After a turn has ended, "closed" is the one result that still
  // takes effect.
  const Row kRows[] = {
      {"detected", {Type::SessionDetected}, {}, false, to(State::Detected), kKept, kIgnored, kIgnored,
       to(State::Working)},
      {"start and prompt", {Type::SessionStarted, Type::UserPrompt}, {}, false, to(State::Working),
       to(State::Working), to(State::Working), to(State::Working), to(State::Working)},
      {"tool activity after the grace",
       {Type::ToolStarted, Type::ToolFinished, Type::ToolFailed, Type::SubagentStarted}, {{"tool_name", "Bash"}},
       false, to(State::Working), to(State::Working), to(State::Working), kIgnored, to(State::Working)},
      {"sub-agent finished, no parent", {Type::SubagentFinished}, {}, false, to(State::Detected), kKept, kIgnored,
       kIgnored, to(State::Working)},
      {"sub-agent finished, with parent", {Type::SubagentFinished}, {}, true, to(State::Completed),
       to(State::Completed), kIgnored, kIgnored, to(State::Completed)},
      {"question", {Type::QuestionRequested}, {}, false, to(State::WaitingQuestion), to(State::WaitingQuestion),
       to(State::WaitingQuestion), kIgnored, to(State::WaitingQuestion)},
      {"approval", {Type::ApprovalRequested}, {}, false, to(State::WaitingApproval), to(State::WaitingApproval),
       to(State::WaitingApproval), kIgnored, to(State::WaitingApproval)},
      {"plan", {Type::PlanRequested}, {}, false, to(State::WaitingPlan), to(State::WaitingPlan),
       to(State::WaitingPlan), kIgnored, to(State::WaitingPlan)},
      {"interaction cancelled", {Type::InteractionCancelled}, {}, false, to(State::Detected),
       Want{Want::WorkingIfWaiting}, kIgnored, kIgnored, to(State::Working)},
      {"ended completed", {Type::SessionEnded}, {{"result", "completed"}}, false, to(State::Completed),
       to(State::Completed), kIgnored, kIgnored, to(State::Completed)},
      {"ended failed", {Type::SessionEnded}, {{"result", "failed"}}, false, to(State::Failed), to(State::Failed),
       kIgnored, kIgnored, to(State::Failed)},
      {"ended cancelled", {Type::SessionEnded}, {{"result", "cancelled"}}, false, to(State::Cancelled),
       to(State::Cancelled), kIgnored, kIgnored, to(State::Cancelled)},
      {"ended closed", {Type::SessionEnded}, {{"result", "closed"}}, false, to(State::Closed), to(State::Closed),
       to(State::Closed), kIgnored, to(State::Closed)},
      {"ended without result", {Type::SessionEnded}, {}, false, to(State::Detected), kKept, kIgnored, kIgnored,
       to(State::Working)},
      {"ended with another result", {Type::SessionEnded}, {{"result", "Completed"}}, false, to(State::Detected),
       kKept, kIgnored, kIgnored, to(State::Working)},
      {"usage", {Type::UsageUpdated}, {}, false, to(State::Detected), kKept, kIgnored, kIgnored,
       to(State::Working)},
  };
  const State kActive[] = {State::Detected, State::Working, State::WaitingQuestion, State::WaitingApproval,
                           State::WaitingPlan};
  const State kTurnEnded[] = {State::Completed, State::Failed, State::Cancelled};

  for (const auto& row : kRows) {
    for (const Type type : row.types) {
      SCOPED_TRACE(std::string(row.name) + " / " + std::string(rawValue(type)));
      // Ten seconds is past the five-second grace, so tool activity on an ended turn counts as new
      // work here. The shorter gaps are tested in SameTimestampAndLateRoundGrace.
      NormalizedEvent e = event(type, afterLast(10'000), row.payload);
      if (row.namesParent) e.parentSessionID = "parent";

      // One check serves all columns. The none column has to hold only Becomes entries, because
      // the other kinds read the previous session.
      const auto check = [&](const std::optional<AgentSession>& previous, Want want) {
        SCOPED_TRACE(previous ? std::string(rawValue(previous->state)) + (previous->errorCode ? " stale" : "")
                              : std::string("no previous"));
        const AgentSession after = SessionReducer::reduce(e, previous);
        if (previous) {
          // shouldIgnore and reduce have to agree: it is true exactly when reduce returns the
          // session unchanged.
          EXPECT_EQ(SessionReducer::shouldIgnore(e, *previous), want.kind == Want::Ignored);
        }
        if (want.kind == Want::Ignored) {
          // The whole session is compared, so an ignored event may not touch even the revision or
          // the last activity. The return skips the checks below, which expect both to move.
          EXPECT_EQ(after, *previous);
          return;
        }
        State wantState = want.state;
        if (want.kind == Want::Kept) wantState = previous->state;
        if (want.kind == Want::WorkingIfWaiting) {
          const bool waiting = previous->state == State::WaitingQuestion ||
                               previous->state == State::WaitingApproval || previous->state == State::WaitingPlan;
          wantState = waiting ? State::Working : previous->state;
        }
        // Comparing raw names makes a failure print readable states.
        EXPECT_EQ(rawValue(after.state), rawValue(wantState));
        EXPECT_EQ(after.lastActivityAt, e.occurredAt);
        EXPECT_EQ(after.revision, previous ? previous->revision + 1 : 1);
      };

      check(std::nullopt, row.none);
      // These sessions carry no error code, so only the last check below uses the stale marker.
      for (const State s : kActive) check(session(s), row.active);
      for (const State s : kTurnEnded) check(session(s), row.turnEnded);
      check(session(State::Closed), row.closed);
      check(session(State::Closed, "stale_no_activity"), row.closedStale);
    }
  }
}

TEST(SessionReducerTest, SameTimestampAndLateRoundGrace) {
  struct Case {
    const char* name;
    State previous;
    Type type;
    std::int64_t afterMillis;
    bool applied;
  };
  // An active session accepts an event at the same millisecond as its last activity, but not an
  // older one. Once a turn has ended, a start or a question needs to be at least 1 ms later, while
  // tool and sub-agent activity needs the full grace: 4,999 ms is still taken for a straggler of
  // the old round and 5,000 ms is applied. A closed session also refuses a prompt at the same
  // time.
  const Case kCases[] = {
      {"tool finished at the same time on a working session", State::Working, Type::ToolFinished, 0, true},
      {"tool finished at the same time on a completed session", State::Completed, Type::ToolFinished, 0, false},
      {"start at the same time on a completed session", State::Completed, Type::SessionStarted, 0, false},
      {"start 1 ms later on a completed session", State::Completed, Type::SessionStarted, 1, true},
      {"prompt at the same time on a closed session", State::Closed, Type::UserPrompt, 0, false},
      {"tool finished 4.999 s after the end", State::Completed, Type::ToolFinished, 4'999, false},
      {"tool finished 4.9 s after the end", State::Failed, Type::ToolFinished, 4'900, false},
      {"tool finished 5.0 s after the end", State::Completed, Type::ToolFinished, 5'000, true},
      {"sub-agent started 5.0 s after a cancel", State::Cancelled, Type::SubagentStarted, 5'000, true},
      {"question 1 ms after the end", State::Completed, Type::QuestionRequested, 1, true},
      {"earlier event on a working session", State::Working, Type::ToolStarted, -1, false},
      {"earlier start on a closed session", State::Closed, Type::SessionStarted, -1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentSession previous = session(c.previous);
    const AgentSession after = SessionReducer::reduce(event(c.type, afterLast(c.afterMillis)), previous);
    if (c.applied) {
      // The question is the one applied case that ends in a waiting state; the others lead to
      // Working.
      const State want = c.type == Type::QuestionRequested ? State::WaitingQuestion : State::Working;
      EXPECT_EQ(rawValue(after.state), rawValue(want));
      EXPECT_EQ(after.revision, previous.revision + 1);
    } else {
      EXPECT_EQ(after, previous);
    }
  }
  // The table above spells out 4,999 and 5,000, so a change to this constant has to be matched
  // there.
  EXPECT_EQ(SessionReducer::kLateRoundEventGraceMillis, 5000);
}

TEST(SessionReducerTest, FailedTurnTakesOnlySanitisedErrorCodes) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
    std::optional<std::string> want;
  };
  // Letters, digits, dots, dashes and underscores pass, up to 64 bytes. A code that breaks the
  // rule is dropped whole rather than shortened or cleaned, so 65 letters leave no code at all.
  const Case kCases[] = {
      {"plain code", "provider_error", "provider_error"},
      {"dots and dashes", "HTTP-429.rate_limit", "HTTP-429.rate_limit"},
      {"64 bytes", std::string(64, 'x'), std::string(64, 'x')},
      {"65 bytes", std::string(65, 'x'), std::nullopt},
      {"blank", "provider error", std::nullopt},
      {"exclamation mark", "error!", std::nullopt},
      {"non-ASCII", "错误", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing replaces an earlier code", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> payload{{"result", "failed"}};
    // Without a code the key is left out altogether, which differs from the empty string tested
    // one row earlier.
    if (c.code) payload["error_code"] = *c.code;
    // The session starts with an older code, so an expected nullopt proves that a failed turn
    // clears it and does not just fail to set a new one.
    AgentSession previous = session(State::Working, "older_code");
    const AgentSession after = SessionReducer::reduce(event(Type::SessionEnded, afterLast(1), payload), previous);
    EXPECT_EQ(after.state, State::Failed);
    EXPECT_EQ(after.errorCode, c.want);
  }
}

TEST(SessionReducerTest, ErrorCodeLifecycle) {
  // Only a start or working activity clears a failure code; other events keep it.
  const AgentSession failedWaiting = session(State::WaitingQuestion, "provider_error");
  EXPECT_EQ(SessionReducer::reduce(event(Type::UsageUpdated, afterLast(1)), failedWaiting).errorCode,
            "provider_error");
  EXPECT_EQ(SessionReducer::reduce(event(Type::SessionEnded, afterLast(1), {{"result", "completed"}}), failedWaiting)
                .errorCode,
            "provider_error");
  // A failed tool call counts as working activity, so it clears the old code, and its own
  // error_code is not taken over.
  EXPECT_EQ(SessionReducer::reduce(event(Type::ToolFailed, afterLast(1), {{"error_code", "x"}}), failedWaiting)
                .errorCode,
            std::nullopt);

  // After a failed turn, a late "completed" is ignored but "closed" closes.
  const AgentSession failed = session(State::Failed, "provider_error");
  // A full minute is well past the grace, so it is the ended turn and not the timing that makes
  // this event ignored.
  EXPECT_EQ(SessionReducer::reduce(event(Type::SessionEnded, afterLast(60'000), {{"result", "completed"}}), failed),
            failed);
  const AgentSession closed =
      SessionReducer::reduce(event(Type::SessionEnded, afterLast(60'000), {{"result", "closed"}}), failed);
  EXPECT_EQ(closed.state, State::Closed);
  // Closing keeps the failure code, so the reason for the failed turn is still on the closed
  // session.
  EXPECT_EQ(closed.errorCode, "provider_error");
}

TEST(SessionReducerTest, ClosedSessionsAndStaleRevival) {
  const AgentSession closed = session(State::Closed);
  // Even an hour later a question cannot reopen a closed session, while the prompt on the next
  // line does.
  EXPECT_EQ(SessionReducer::reduce(event(Type::QuestionRequested, afterLast(3'600'000)), closed), closed);
  EXPECT_EQ(SessionReducer::reduce(event(Type::UserPrompt, afterLast(3'600'000)), closed).state, State::Working);

  const AgentSession stale = session(State::Closed, "stale_no_activity");
  // The end event is applied straight to the stale session, so it lands in Completed without
  // passing through Working, and 1 ms is enough of a gap. The stale marker goes with the revival.
  const AgentSession revived =
      SessionReducer::reduce(event(Type::SessionEnded, afterLast(1), {{"result", "completed"}}), stale);
  EXPECT_EQ(revived.state, State::Completed);
  EXPECT_EQ(revived.errorCode, std::nullopt);
  EXPECT_EQ(revived.revision, stale.revision + 1);
  // The revival needs a later time, like any event on a closed session.
  EXPECT_EQ(SessionReducer::reduce(event(Type::UserPrompt, kLast), stale), stale);
}

TEST(SessionReducerTest, FieldUpdatesAndTitles) {
  // A new sub-agent session is titled by its agent type.
  NormalizedEvent sub = event(Type::SubagentStarted, kLast, {{"agent_type", "reviewer"}, {"model", "m1"}});
  sub.parentSessionID = "parent";
  sub.projectName = "velmoran";
  const AgentSession subSession = SessionReducer::reduce(sub, std::nullopt);
  // The agent type wins over the project name, which is also set on this event.
  EXPECT_EQ(subSession.title, "reviewer");
  EXPECT_EQ(subSession.agentType, "reviewer");
  EXPECT_EQ(subSession.modelName, "m1");
  EXPECT_EQ(subSession.firstSeenAt, kLast);
  EXPECT_EQ(subSession.revision, 1);
  EXPECT_FALSE(subSession.isHidden || subSession.isPinned || subSession.isIgnored);

  NormalizedEvent deepseek = event(Type::SessionDetected, kLast);
  deepseek.provider = "deepseek";
  // Without a project name the title is the provider's label alone; with one, the project comes
  // first, as in the next case.
  EXPECT_EQ(SessionReducer::reduce(deepseek, std::nullopt).title, "DeepSeek Harness 工作会话");
  NormalizedEvent withProject = event(Type::SessionDetected, kLast);
  withProject.projectName = "velmoran";
  EXPECT_EQ(SessionReducer::reduce(withProject, std::nullopt).title, "velmoran · Codex 工作会话");

  // Later events fill in what they carry and keep the rest; the title stays
  // unless the session becomes a sub-agent; flags and first-seen never move.
  AgentSession previous = session(State::Working);
  previous.modelName = "m0";
  previous.lastToolName = "Read";
  previous.isPinned = true;
  NormalizedEvent later = event(Type::ToolStarted, afterLast(1), {{"tool_name", "Bash"}});
  later.projectName = "renamed";
  AgentSession after = SessionReducer::reduce(later, previous);
  EXPECT_EQ(after.modelName, "m0");
  EXPECT_EQ(after.lastToolName, "Bash");
  EXPECT_EQ(after.projectName, "renamed");
  EXPECT_EQ(after.title, previous.title);
  EXPECT_EQ(after.firstSeenAt, previous.firstSeenAt);
  EXPECT_TRUE(after.isPinned);
  // A usage event does not count as a tool call, so its tool_name is ignored and Bash stays.
  after = SessionReducer::reduce(event(Type::UsageUpdated, afterLast(2), {{"tool_name", "Edit"}}), after);
  EXPECT_EQ(after.lastToolName, "Bash");

  NormalizedEvent becomesSub = event(Type::UsageUpdated, afterLast(1), {{"agent_type", "explorer"}});
  becomesSub.parentSessionID = "parent";
  // This reduces from previous, not from after. The last activity of after is already 2 ms past
  // kLast, so an event at 1 ms would be older and ignored.
  after = SessionReducer::reduce(becomesSub, previous);
  EXPECT_EQ(after.parentSessionID, "parent");
  // A parent id together with an agent type replaces a title that the earlier project rename left
  // alone.
  EXPECT_EQ(after.title, "explorer");
}

TEST(SessionReducerTest, StatePredicates) {
  // Walks the listed states, so a state added to the array is expected to be non-terminal until
  // this test says otherwise.
  for (const State s : kAllAgentSessionStates) {
    SCOPED_TRACE(rawValue(s));
    const bool roundTerminal = s == State::Completed || s == State::Failed || s == State::Cancelled;
    EXPECT_EQ(SessionReducer::isRoundTerminal(s), roundTerminal);
    EXPECT_EQ(SessionReducer::isClosed(s), s == State::Closed);
    // Terminal is the union of the two groups above: the three ways a turn can end, plus Closed.
    EXPECT_EQ(SessionReducer::isTerminal(s), roundTerminal || s == State::Closed);
  }
}

}  // namespace
}  // namespace velmoran::ledger
