/*
 * Feeds hand-built inputs to presentCompactIsland and compares the model it returns: title,
 * subtitle, leading mark, accent and the approval the pill names. Sessions come from one small
 * builder, and the rows vary the mode, the selection, the session states and their activity times,
 * so a row is best read by how it departs from the demo or live input it starts from. The current
 * time is passed in as an argument, so there is no clock or store to set up.
 */
#include "island/compact_island_presenter.h"

#include <gtest/gtest.h>

namespace velmoran::island {
namespace {

using ledger::AgentSession;
using ledger::AgentSessionState;
using state::TaskStatus;

// The title ends in the id, so an expected title such as "修复登录页 new" tells which session was
// picked. Sessions left at the default time of 1000 tie on activity.
AgentSession session(std::string id, AgentSessionState state, std::int64_t lastActivityMillis = 1000) {
  AgentSession made;
  made.provider = "codex";
  made.sessionID = std::move(id);
  made.title = "修复登录页 " + made.sessionID;
  made.state = state;
  made.lastToolName = "Bash";
  made.lastActivityAt = Instant::fromMillis(lastActivityMillis);
  return made;
}

const Color kSky = Color::hex("#38BDF8");
const Color kAmber = Color::hex("#FBBF24");
const Color kGreen = Color::hex("#34D399");
const Color kRed = Color::hex("#FB7185");
const Color kSlate = Color::hex("#64748B");

TEST(CompactIslandPresenterTest, TitleSubtitleMarkAndAccentFollowTheFirstRuleThatHolds) {
  // The demo and live inputs are bases: rows copy one and change a field or two, so an edit here
  // reaches the rows built on it.
  CompactIslandInput demo;
  demo.isDemoMode = true;
  demo.taskTitle = "演示任务";
  demo.taskStatus = TaskStatus::Working;
  demo.taskAgentCount = 3;

  CompactIslandInput live;
  live.isLiveMode = true;
  live.hasSelectedLiveSession = true;
  live.liveRootSessions = {session("a", AgentSessionState::Working)};

  using Ring = CompactLeadingMark::Ring;
  struct Case {
    const char* name;
    CompactIslandInput input;
    std::string title;
    std::string subtitle;
    CompactLeadingMark mark;
    Color accent;
  };
  std::vector<Case> cases = {
      {"live working session", live, "修复登录页 a", "Codex · 运行中", {Ring{"codex", AgentSessionState::Working}, 24}, kSky},
      {"neither mode", {}, "Velmoran", "本机实时监听中", {std::nullopt, 22}, kSky.withOpacity(0.65)},
      {"demo working with three agents", demo, "演示任务", "正在运行 · 3 个 Agent",
       {Ring{"codex", AgentSessionState::Working}, 24}, kSky},
  };
  {
    // Without a selection the title and subtitle turn generic, while ring and accent still come
    // from the sessions. Here a waits and b is completed, both at time 1000, and the waiting one
    // sets the mark.
    Case c{"live without a selection keeps the session's ring and dot", live, "暂无进行中的会话", "点击查看会话历史",
           {Ring{"codex", AgentSessionState::WaitingApproval}, 24}, kAmber};
    c.input.hasSelectedLiveSession = false;
    c.input.liveRootSessions = {session("a", AgentSessionState::WaitingApproval), session("b", AgentSessionState::Completed)};
    cases.push_back(c);
  }
  {
    // With no session to take a state from, the mark has no ring and a size of 22 instead of 24,
    // and the accent drops to sky blue at 65 %.
    Case c{"live without sessions", live, "暂无进行中的会话", "点击查看会话历史", {std::nullopt, 22}, kSky.withOpacity(0.65)};
    c.input.hasSelectedLiveSession = false;
    c.input.liveRootSessions = {};
    cases.push_back(c);
  }
  {
    Case c{"a waiting session: amber and the plain state text", live, "修复登录页 a", "Codex · 等待处理",
           {Ring{"codex", AgentSessionState::WaitingApproval}, 24}, kAmber};
    c.input.liveRootSessions = {session("a", AgentSessionState::WaitingApproval)};
    cases.push_back(c);
  }
  {
    Case c{"the oldest session's request speaks before newer work", live, "修复登录页 old", "Codex · 等待处理",
           {Ring{"codex", AgentSessionState::WaitingApproval}, 24}, kAmber};
    // By activity time alone the pick would be new at 3000; the waiting session at 1000 still goes
    // ahead of the two working ones.
    c.input.liveRootSessions = {session("old", AgentSessionState::WaitingApproval, 1000),
                                session("mid", AgentSessionState::Working, 2000),
                                session("new", AgentSessionState::Working, 3000)};
    cases.push_back(c);
    // The row above was pushed as a copy, so c can be reused: c.input carries the three sessions
    // over and the answered id is the sole change to it. The id is provider and session joined by
    // a colon, and old keeps its waiting state.
    c = {"once the request is answered, the newest working session", c.input, "修复登录页 new", "Codex · 运行中",
         {Ring{"codex", AgentSessionState::Working}, 24}, kSky};
    c.input.answeredSessionIDs = {"codex:old"};
    cases.push_back(c);
  }
  {
    // The base keeps isDemoMode and its working task, and this row sets neither live flag; a
    // session in the list is enough to replace title, subtitle, ring and accent.
    Case c{"a session wins over the demo task", demo, "修复登录页 f", "Codex · 失败",
           {Ring{"codex", AgentSessionState::Failed}, 24}, kRed};
    c.input.liveRootSessions = {session("f", AgentSessionState::Failed)};
    cases.push_back(c);
  }
  {
    Case c{"demo hidden", demo, "任务已收起", "点击查看任务状态", {Ring{"codex", AgentSessionState::Working}, 24}, kSky};
    c.input.isTaskVisible = false;
    cases.push_back(c);
  }
  {
    // With both flags set, the ignored text has to win over the hidden one; ring and accent still
    // follow the working task.
    Case c{"demo ignored", demo, "暂无显示的会话", "点击打开面板", {Ring{"codex", AgentSessionState::Working}, 24}, kSky};
    c.input.isTaskVisible = false;
    c.input.isTaskIgnored = true;
    cases.push_back(c);
  }
  {
    // Ring and accent are chosen separately: idle shares the completed ring, yet its accent is
    // slate where a completed task gets green. The cancelled row below does the same.
    Case c{"demo idle: a completed ring and a grey dot", demo, "演示任务", "空闲 · 等待新任务",
           {Ring{"codex", AgentSessionState::Completed}, 24}, kSlate};
    c.input.taskStatus = TaskStatus::Idle;
    cases.push_back(c);
  }
  {
    Case c{"demo waiting", demo, "演示任务", "等待你处理交互请求", {Ring{"codex", AgentSessionState::WaitingQuestion}, 24}, kAmber};
    c.input.taskStatus = TaskStatus::Waiting;
    cases.push_back(c);
  }
  {
    Case c{"demo completed", demo, "演示任务", "任务已完成", {Ring{"codex", AgentSessionState::Completed}, 24}, kGreen};
    c.input.taskStatus = TaskStatus::Completed;
    cases.push_back(c);
  }
  {
    Case c{"demo cancelled", demo, "演示任务", "任务已取消", {Ring{"codex", AgentSessionState::Completed}, 24}, kSlate};
    c.input.taskStatus = TaskStatus::Cancelled;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompactIslandModel model = presentCompactIsland(c.input, Instant::fromMillis(5000));
    EXPECT_EQ(model.title, c.title);
    EXPECT_EQ(model.subtitle, c.subtitle);
    EXPECT_EQ(model.leadingMark, c.mark);
    EXPECT_EQ(model.accent, c.accent);
  }
}

// The pill names a waiting approval, with its request, only where it shows
// that session waiting: the shortcut answers that one and no other.
TEST(CompactIslandPresenterTest, ThePillNamesTheApprovalOfTheSessionItShows) {
  struct Case {
    const char* name;
    std::vector<AgentSession> sessions;
    bool selected;
    std::optional<state::ShownApproval> approval;
  };
  const Case cases[] = {
      {"the latest waiting approval", {session("a", AgentSessionState::WaitingApproval, 1000),
                                       session("b", AgentSessionState::WaitingApproval, 2000)},
       true, state::ShownApproval{"codex:b", "r-b"}},
      {"a waiting approval behind newer work", {session("a", AgentSessionState::WaitingApproval, 1000),
                                                session("w", AgentSessionState::Working, 2000)},
       true, state::ShownApproval{"codex:a", "r-a"}},
      {"a question named, not an approval", {session("a", AgentSessionState::WaitingApproval, 1000),
                                             session("q", AgentSessionState::WaitingQuestion, 2000)},
       true, std::nullopt},
      {"nothing selected: the pill names no session", {session("a", AgentSessionState::WaitingApproval)}, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactIslandInput input;
    input.isLiveMode = true;
    input.hasSelectedLiveSession = c.selected;
    input.liveRootSessions = c.sessions;
    // Requests are filed for the waiting approvals alone. In the question row a still has r-a on
    // file, so the empty result comes from the pill showing q, not from a request that was left
    // out.
    for (const auto& each : c.sessions) {
      if (each.state == AgentSessionState::WaitingApproval) input.approvalRequests["codex:" + each.sessionID] = "r-" + each.sessionID;
    }
    EXPECT_EQ(presentCompactIsland(input, Instant::fromMillis(3000)).approval, c.approval);
  }
  CompactIslandInput demo;
  demo.isDemoMode = true;
  demo.taskStatus = TaskStatus::Waiting;
  demo.taskAsksApproval = true;
  // The demo card has no session, so it is named by kDemoCard and carries no request id. The
  // expected value needs its parentheses: the macro would otherwise split it at the comma inside
  // the braces.
  EXPECT_EQ(presentCompactIsland(demo, Instant::fromMillis(3000)).approval,
            (state::ShownApproval{std::string(state::IslandView::kDemoCard), std::nullopt}));
}

TEST(CompactIslandPresenterTest, SessionAccentByState) {
  // WaitingApproval is not in this list; its amber is checked by the rows of the first test.
  const std::pair<AgentSessionState, Color> kCases[] = {
      {AgentSessionState::Working, kSky},         {AgentSessionState::WaitingQuestion, kAmber},
      {AgentSessionState::WaitingPlan, kAmber},   {AgentSessionState::Completed, kGreen},
      {AgentSessionState::Failed, kRed},          {AgentSessionState::Detected, kSlate},
      {AgentSessionState::Cancelled, kSlate},     {AgentSessionState::Closed, kSlate},
  };
  for (const auto& [state, color] : kCases) {
    SCOPED_TRACE(static_cast<int>(state));
    CompactIslandInput input;
    input.isLiveMode = true;
    input.hasSelectedLiveSession = true;
    input.liveRootSessions = {session("a", state)};
    EXPECT_EQ(presentCompactIsland(input, Instant::fromMillis(0)).accent, color);
  }
}

TEST(CompactIslandPresenterTest, ShowsTheLatestWorkingSessionAndTheDemoCountFromZero) {
  CompactIslandInput input;
  input.isLiveMode = true;
  input.hasSelectedLiveSession = true;
  // The session named done has the latest activity, 9000, but is completed; of the two working
  // ones 5000 beats 1000, so new is shown.
  input.liveRootSessions = {session("old", AgentSessionState::Working, 1000),
                            session("done", AgentSessionState::Completed, 9000),
                            session("new", AgentSessionState::Working, 5000)};
  EXPECT_EQ(presentCompactIsland(input, Instant::fromMillis(0)).title, "修复登录页 new");
  EXPECT_EQ(compactDemoStatus(TaskStatus::Working, 0), "正在运行 · 0 个 Agent");
  EXPECT_EQ(compactDemoStatus(TaskStatus::Failed, 0), "任务遇到问题");
}

}  // namespace
}  // namespace velmoran::island
