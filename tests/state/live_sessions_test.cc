/*
 * Checks how the ledger's session list becomes what the island shows: root, hidden and ignored
 * lists, task cards with sub-agents, the selection and the switch between demo and live mode.
 * Nearly everything enters through restore(), which replaces the whole list; the tests then read
 * the derived lists, the observables or the selected card from store.task(). Tests that call
 * restore() more than once check what survives a refresh, such as the selection, a user's decision
 * or a notice already given. card() also works on a session that was never restored. Only the work
 * intervals need a ledger attached to the store.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using ledger::AgentSession;
using ledger::AgentSessionState;
using S = AgentSessionState;

// Keeps the order of its input, so comparing the result checks the sorting of a list as well as
// its members. The ids have the form provider:session, as in codex:w.
std::vector<std::string> ids(const std::vector<AgentSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& session : sessions) out.push_back(session.id());
  return out;
}

// scheduler and defaults are declared before store because store is constructed from them and must
// be destroyed first.
class LiveSessionsTest : public ::testing::Test {
 protected:
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
};

TEST_F(LiveSessionsTest, ListRules) {
  struct Case {
    const char* name;
    std::vector<AgentSession> sessions;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
    std::vector<std::string> ignored;
  };
  // Takes the session by value and returns the changed copy, so calls can be nested to set several
  // flags on one session.
  const auto with = [](AgentSession s, auto change) {
    change(s);
    return s;
  };
  const auto hide = [](AgentSession& s) { s.isHidden = true; };
  const auto ignore = [](AgentSession& s) { s.isIgnored = true; };
  const auto pin = [](AgentSession& s) { s.isPinned = true; };
  // Each case contains the working codex:w, since a list with only detected roots is treated like
  // an empty one and would not test the rules. Provider names are matched exactly, so "Codex" with
  // a capital is dropped just like "cursor". A sub-agent never moves up to root, even when its
  // parent is not in the list.
  const Case cases[] = {
      {"active, failed and finished roots are shown; a quiet detected root is not",
       {sessionFor("codex", "w", S::Working), sessionFor("codex", "d", S::Detected),
        sessionFor("workbuddy", "f", S::Failed), sessionFor("codex", "c", S::Completed),
        sessionFor("antigravity", "x", S::Closed)},
       {"codex:w", "workbuddy:f", "codex:c", "antigravity:x"},
       {},
       {}},
      {"a pinned detected root is shown",
       {sessionFor("codex", "w", S::Working), with(sessionFor("codex", "d", S::Detected), pin)},
       {"codex:w", "codex:d"},
       {},
       {}},
      {"a detected root with an active sub-agent is shown, with only finished ones it is not",
       {sessionFor("codex", "w", S::Working), sessionFor("codex", "d1", S::Detected),
        sessionFor("codex", "k1", S::Working, "d1"), sessionFor("codex", "d2", S::Detected),
        sessionFor("codex", "k2", S::Completed, "d2")},
       {"codex:w", "codex:d1"},
       {},
       {}},
      {"hidden roots leave the cards; ignored ones only show in the ignored list",
       {sessionFor("codex", "w", S::Working), with(sessionFor("codex", "h", S::Working), hide),
        with(sessionFor("codex", "i", S::Working), ignore),
        with(with(sessionFor("codex", "hi", S::Working), hide), ignore)},
       {"codex:w"},
       {"codex:h"},
       {"codex:i", "codex:hi"}},
      {"hidden list: active before detected, then pinned, then newest",
       {sessionFor("codex", "w", S::Working),
        with(sessionFor("codex", "old", S::Completed), hide),
        with(with(sessionFor("codex", "det", S::Detected), hide),
             [](AgentSession& s) {
               s.isPinned = true;
               // Pinned and 9999 seconds newer, det would win by either of the later criteria, yet
               // it comes last because the state is compared first. Among the others, the pin puts
               // pinned ahead, then new, 60 seconds later, precedes old.
               s.lastActivityAt = s.lastActivityAt.plusSeconds(9999);
             }),
        with(with(sessionFor("codex", "new", S::Completed), hide),
             [](AgentSession& s) { s.lastActivityAt = s.lastActivityAt.plusSeconds(60); }),
        with(with(sessionFor("codex", "pinned", S::Working), hide), pin)},
       {"codex:w"},
       {"codex:pinned", "codex:new", "codex:old", "codex:det"},
       {}},
      {"unsupported providers are dropped entirely",
       {sessionFor("codex", "w", S::Working), sessionFor("cursor", "z", S::Working),
        sessionFor("Codex", "y", S::Working)},
       {"codex:w"},
       {},
       {}},
      {"a sub-agent whose parent is missing is not a root",
       {sessionFor("codex", "w", S::Working), sessionFor("codex", "orphan", S::Working, "gone")},
       {"codex:w"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same store is used for all cases; each restore() replaces the list of the case before.
    store.live().restore(c.sessions);
    EXPECT_EQ(ids(store.live().rootSessions()), c.shown);
    EXPECT_EQ(ids(store.live().hiddenRootSessions()), c.hidden);
    EXPECT_EQ(ids(store.live().ignoredRootSessions()), c.ignored);
  }
}

TEST_F(LiveSessionsTest, ParentCyclesEndAndAreShownOnNoCard) {
  // a -> b -> a, and a self-parented c: no roots, no endless walk.
  store.live().restore({sessionFor("codex", "root", S::Working), sessionFor("codex", "a", S::Working, "b"),
                             sessionFor("codex", "b", S::Working, "a"), sessionFor("codex", "c", S::Completed, "c")});
  // Each session in a cycle has a parent, so none of them qualifies as a root, and walking up the
  // parents must still come to an end.
  EXPECT_EQ(ids(store.live().allRootSessions()), std::vector<std::string>{"codex:root"});
  EXPECT_TRUE(store.task().get().agents.empty());
  // A root whose child loops back to it still gets exactly its direct children.
  store.live().restore({sessionFor("codex", "r", S::Completed), sessionFor("codex", "k", S::Working, "r"),
                             sessionFor("codex", "r2", S::Working, "k")});
  // r2 hangs below k, not directly below r, so the card of r lists only k. Having a parent also
  // keeps r2 out of the root list.
  ASSERT_EQ(store.task().get().agents.size(), 1u);
  EXPECT_EQ(ids(store.live().rootSessions()), std::vector<std::string>{"codex:r"});
}

TEST_F(LiveSessionsTest, CardOfALiveSession) {
  auto root = sessionFor("codex", "r", S::Failed);
  // Without a project name the card falls back to the provider's display name.
  root.projectName = std::nullopt;
  root.errorCode = "stale_no_activity";
  root.isPinned = true;
  auto named = sessionFor("codex", "k1", S::WaitingQuestion, "r");
  named.agentType = "explorer";
  named.lastToolName = "shell";
  const auto bare = sessionFor("codex", "k2", S::WaitingQuestion, "r");
  // Both sub-agents are in the same state and differ only in their details, so named shows the
  // filled-in texts and bare the fallbacks.
  store.live().restore({root, named, bare});

  const TaskCard card = store.task().get();
  EXPECT_EQ(card.project, "Codex");
  EXPECT_EQ(card.source, "Codex");
  EXPECT_EQ(card.title, "title of r");
  EXPECT_EQ(card.model, "未提供");
  EXPECT_EQ(card.thinking, "未提供");
  EXPECT_EQ(card.elapsed, "—");
  EXPECT_EQ(card.status, TaskStatus::Failed);
  EXPECT_EQ(card.progress, 0.5);
  // The error code from the ledger is put in brackets behind the general text, so the user can see
  // which failure it was.
  EXPECT_EQ(card.failureReason, "Codex 报告任务失败（stale_no_activity）");
  EXPECT_TRUE(card.isPinned);
  EXPECT_FALSE(card.simulated);
  ASSERT_EQ(card.agents.size(), 2u);
  // Agents keep the order of the restored list. The name comes from agentType and the task from
  // lastToolName; without them the row shows a generic name and the raw state.
  EXPECT_EQ(card.agents[0].name, "explorer");
  EXPECT_EQ(card.agents[0].task, "shell");
  EXPECT_EQ(card.agents[0].status, TaskStatus::Waiting);
  EXPECT_EQ(card.agents[1].name, "Codex 子 Agent");
  EXPECT_EQ(card.agents[1].task, "waiting_question");
  // The row id is derived from the root's id and the sub-agent's id together, not drawn at random.
  // That is what lets a rebuilt card compare equal to the one before.
  EXPECT_EQ(card.agents[0].id, LiveSessions::stableUUID("codex:r:agent:codex:k1"));
  // Rebuilding keeps the row identities.
  EXPECT_EQ(store.live().card(root).agents, card.agents);
}

TEST_F(LiveSessionsTest, CardStatusAndProgressFollowTheState) {
  struct Case {
    S state;
    TaskStatus status;
    double progress;
  };
  // Progress is no measurement: only Completed gives 1.0, the other states here stay at 0.5.
  // Closed and Cancelled end up as the same card status.
  const Case cases[] = {
      {S::Detected, TaskStatus::Idle, 0.5},       {S::Working, TaskStatus::Working, 0.5},
      {S::WaitingPlan, TaskStatus::Waiting, 0.5}, {S::Completed, TaskStatus::Completed, 1.0},
      {S::Closed, TaskStatus::Cancelled, 0.5},    {S::Cancelled, TaskStatus::Cancelled, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ledger::rawValue(c.state)));
    const auto card = store.live().card(sessionFor("deepseek", "s", c.state));
    EXPECT_EQ(card.status, c.status);
    EXPECT_EQ(card.progress, c.progress);
    EXPECT_EQ(card.source, "DeepSeek Harness");
  }
}

TEST_F(LiveSessionsTest, WaitingCardsShowAPlaceholderInteraction) {
  const auto question = store.live().card(sessionFor("codex", "q", S::WaitingQuestion)).interaction;
  ASSERT_TRUE(question);
  EXPECT_EQ(question->kind, InteractionKind::Question);
  EXPECT_EQ(question->title, "等待原工具输入");
  // A placeholder is made from the session state alone, as no request has arrived. It carries no
  // request id, so there is nothing the card could submit.
  EXPECT_FALSE(question->requestID);
  const auto approval = store.live().card(sessionFor("workbuddy", "a", S::WaitingApproval)).interaction;
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->prompt, "WorkBuddy 正在等待工具批准。");
  const auto plan = store.live().card(sessionFor("codex", "p", S::WaitingPlan)).interaction;
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->title, "等待原工具处理计划");
  EXPECT_FALSE(store.live().card(sessionFor("codex", "w", S::Working)).interaction);
}

TEST_F(LiveSessionsTest, AListPastTheBoundKeepsTheFirstSessionsAndSaysSoOnce) {
  std::vector<AgentSession> sessions;
  // Five more than the bound: with the 10000 named in the notice, s0 to s9999 stay and s10000 to
  // s10004 are cut.
  for (std::size_t i = 0; i < LiveSessions::kMaxSessions + 5; ++i) {
    sessions.push_back(sessionFor("codex", "s" + std::to_string(i), S::Working));
  }
  store.live().restore(sessions);
  ASSERT_EQ(store.live().sessions().get().size(), LiveSessions::kMaxSessions);
  // The ledger's order puts the recently active first: those stay.
  EXPECT_EQ(store.live().sessions().get().front().id(), "codex:s0");
  EXPECT_EQ(store.live().sessions().get().back().id(),
            "codex:s" + std::to_string(LiveSessions::kMaxSessions - 1));
  EXPECT_EQ(store.notice().get(), "实时会话超过 10000 个，岛上只保留最近活动的 10000 个；全部记录仍在本机账本中");

  store.clearNotice();
  // Changes one session, so this is a real refresh and not a repeat of the same list. The notice
  // belongs to crossing the bound, not to each refresh above it.
  sessions.front().revision = 2;
  store.live().restore(sessions);
  EXPECT_FALSE(store.notice().get()) << "still past the bound: no second notice";

  // Events of a session the list left out leave nothing behind in memory.
  const std::string cut = "s" + std::to_string(LiveSessions::kMaxSessions + 1);
  // These two events would otherwise record a tool name and an open approval. With no session in
  // the list to own them, such entries could pile up without end.
  store.live().observeEvent(eventFor("codex", cut, ledger::AgentEventType::ToolStarted, {{"tool_name", "Bash"}}));
  store.live().observeEvent(eventFor("codex", cut, ledger::AgentEventType::ApprovalRequested, {{"request_id", "r"}}));
  EXPECT_FALSE(store.live().activeToolNames().get().contains("codex:" + cut));
  EXPECT_FALSE(store.interactions().live().get().contains("codex:" + cut));

  // Falling below the bound ends the overflow, so the next crossing counts as a new one.
  sessions.resize(10);
  store.live().restore(sessions);
  sessions.resize(LiveSessions::kMaxSessions + 1, sessionFor("codex", "again", S::Working));
  // resize() filled the list with copies of one session. Each needs its own sessionID, from which
  // its id is built, or the list would hold the same session many times over.
  for (std::size_t i = 10; i < sessions.size(); ++i) sessions[i].sessionID = "again" + std::to_string(i);
  store.live().restore(sessions);
  EXPECT_TRUE(store.notice().get()) << "crossing the bound again says so again";
}

TEST(StableUuidTest, IsDeterministicWithFixedVersionAndVariantDigits) {
  const Uuid first = LiveSessions::stableUUID("codex:abc:tool:shell");
  EXPECT_EQ(first, LiveSessions::stableUUID("codex:abc:tool:shell"));
  EXPECT_NE(first, LiveSessions::stableUUID("codex:abc:tool:read"));
  const std::string text = first.text();
  // Positions 14 and 19 are the first digits of the third and fourth group, after 8, 4 and 4
  // digits with their hyphens. They hold the UUID version and variant.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(text[19], 'a');
  // SHA-256("") = e3b0c442 98fc 1c14 9afb f4c8 996f b924 27ae 41e4 649b 934c a495 991b 7852 b855
  EXPECT_EQ(LiveSessions::stableUUID("").text(), "e3b0c442-98fc-4c14-a9af-bf4c8996fb92");
}

TEST_F(LiveSessionsTest, RestoreSwitchesModesAndKeepsTheSelection) {
  EXPECT_TRUE(store.isDemoMode().get());
  // Only detected roots: like an empty list, demo mode untouched.
  store.live().restore({sessionFor("codex", "d", S::Detected)});
  EXPECT_FALSE(store.live().isLiveMode().get());
  EXPECT_TRUE(store.isDemoMode().get());
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_TRUE(store.task().get().simulated);

  store.live().restore({sessionFor("codex", "a", S::Working), sessionFor("codex", "b", S::Working)});
  EXPECT_TRUE(store.live().isLiveMode().get());
  EXPECT_FALSE(store.isDemoMode().get());
  EXPECT_EQ(store.live().selectedID().get(), "codex:a");
  store.live().select("codex:b");
  // The list is the same, but b is not its first entry: a refresh must keep the user's choice and
  // not fall back to a.
  store.live().restore({sessionFor("codex", "a", S::Working), sessionFor("codex", "b", S::Working)});
  EXPECT_EQ(store.live().selectedID().get(), "codex:b");
  // The selected session goes away: the first shown root takes over.
  store.live().restore({sessionFor("codex", "a", S::Working)});
  EXPECT_EQ(store.live().selectedID().get(), "codex:a");
  EXPECT_EQ(store.task().get().title, "title of a");

  // An empty list ends live mode without bringing the demo back, so there is no task to show and
  // no selection left.
  store.live().restore({});
  EXPECT_FALSE(store.live().isLiveMode().get());
  EXPECT_FALSE(store.isDemoMode().get());  // only the user switches demo mode back on
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_FALSE(store.live().selectedID().get());
  EXPECT_TRUE(store.live().terminalDates().get().empty());
}

TEST_F(LiveSessionsTest, AnUnchangedRefreshDoesNotWakeTheListObservers) {
  const std::vector<AgentSession> sessions = {sessionFor("codex", "a", S::Working),
                                              sessionFor("codex", "b", S::Completed)};
  store.live().restore(sessions);
  // The counters are attached after the first restore(), so they count only what the identical
  // second one triggers.
  NotifyCounter sessionsCounter(store.live().sessions());
  NotifyCounter liveCounter(store.live().isLiveMode());
  NotifyCounter datesCounter(store.live().terminalDates());
  NotifyCounter visibleCounter(store.isTaskVisible());
  store.live().restore(sessions);
  EXPECT_EQ(sessionsCounter.count, 0);
  EXPECT_EQ(liveCounter.count, 0);
  EXPECT_EQ(datesCounter.count, 0);
  EXPECT_EQ(visibleCounter.count, 0);
}

TEST_F(LiveSessionsTest, ListObserversSeeTheNewSessionsInTheRootLists) {
  store.live().restore({sessionFor("codex", "a", S::Working)});
  std::vector<std::vector<std::string>> seen;
  // Reads the derived list from inside the notification. The root lists must therefore be up to
  // date before sessions() tells its observers, or seen would contain the lists of the previous
  // restore.
  const auto id = store.live().sessions().observe([&] { seen.push_back(ids(store.live().rootSessions())); });
  store.live().restore({sessionFor("codex", "b", S::Working), sessionFor("codex", "c", S::Working)});
  store.live().restore({});
  // The callback holds a reference to the local seen, while store outlives this test body, so it
  // has to be removed here.
  store.live().sessions().unobserve(id);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size(), 2u);
  EXPECT_TRUE(seen[1].empty());
}

TEST_F(LiveSessionsTest, TheUsersIgnoreDecisionWinsOverARefresh) {
  auto ignored = sessionFor("codex", "a", S::Working);
  ignored.isIgnored = true;
  store.live().restore({ignored, sessionFor("codex", "b", S::Working)});
  // Changes only the store's own copy; the local ignored keeps its flag and plays the outdated
  // ledger in the next restore().
  store.live().restoreIgnored("codex:a");
  // The ledger has not caught up yet and still reports it ignored.
  store.live().restore({ignored, sessionFor("codex", "b", S::Working)});
  EXPECT_FALSE(store.live().sessions().get()[0].isIgnored);
  EXPECT_EQ(ids(store.live().rootSessions()), (std::vector<std::string>{"codex:a", "codex:b"}));
}

TEST_F(LiveSessionsTest, RetryInspectionTakesShownCodexRootsThatWorkOrFailed) {
  auto hidden = sessionFor("codex", "h", S::Failed);
  hidden.isHidden = true;
  store.live().restore({sessionFor("codex", "w", S::Working), sessionFor("codex", "f", S::Failed),
                             sessionFor("codex", "q", S::WaitingQuestion), sessionFor("workbuddy", "x", S::Failed),
                             hidden, sessionFor("codex", "k", S::Working, "w")});
  // The result has bare session ids in list order, without the codex: prefix. Left out are q,
  // which waits, x from another provider, the hidden h, and k, which is a sub-agent.
  EXPECT_EQ(store.live().codexRetryInspectionSessionIDs(), (std::vector<std::string>{"w", "f"}));
}

TEST_F(LiveSessionsTest, SelectedSessionAndPreviews) {
  store.live().restore({sessionFor("codex", "a", S::Working)});
  // Previews are keyed by the full id, provider included. A session without an entry gets an empty
  // result, not an empty text.
  store.live().setRecentChatPreviews({{"codex:a", "latest reply"}});
  EXPECT_EQ(store.live().selectedRecentChatPreview(), "latest reply");
  EXPECT_FALSE(store.live().recentChatPreview(sessionFor("codex", "z", S::Working)));
}

TEST_F(LiveSessionsTest, WorkIntervalsNeedALedger) {
  const Instant ten = scheduler.clock().now();
  FakeStateLedger ledger{scheduler};
  std::optional<std::string> failure;
  store.live().workIntervals(ten, ten.plusSeconds(60), [&](auto result) {
    if (!result) failure = result.error().description();
  });
  // The error is delivered through the scheduler, so a caller can finish its own work before the
  // callback runs. The result appears only after runPending().
  EXPECT_FALSE(failure);  // answered on the main loop, not from inside the call
  scheduler.runPending();
  EXPECT_EQ(failure, "SQLite operation failed: 工作账本尚未连接");

  bool answered = false;
  store.live().latestWorkInterval(sessionFor("codex", "a", S::Working), [&](auto timing) {
    answered = true;
    EXPECT_FALSE(timing);
  });
  // latestWorkInterval differs from workIntervals here: it calls back before returning, and
  // reports an empty timing instead of an error.
  EXPECT_TRUE(answered);  // without a ledger: at once

  ledger.intervals["codex:a"] = {ten, std::nullopt};
  store.attachPersistence(ledger);
  std::optional<ledger::WorkIntervalTiming> timing;
  store.live().latestWorkInterval(sessionFor("codex", "a", S::Working), [&](auto t) { timing = t; });
  // Once a ledger is attached the answer is no longer immediate; it arrives when the scheduler
  // runs. The timing passes through unchanged, including its empty second value.
  scheduler.runPending();
  EXPECT_EQ(timing, (ledger::WorkIntervalTiming{ten, std::nullopt}));
}

}  // namespace
}  // namespace velmoran::state
