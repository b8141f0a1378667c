#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/compact_session_selector.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using S = ledger::AgentSessionState;

enum class Tool { Codex, WorkBuddy, Antigravity, DeepSeek };

void setInstalled(AppState& store, Tool tool, bool installed, bool connecting,
                  std::optional<std::string> message = std::nullopt) {
  constexpr const char* kProviders[] = {"codex", "workbuddy", "antigravity", "deepseek"};
  store.connections().setInstalled(kProviders[static_cast<int>(tool)], installed, connecting, std::move(message));
}

// A session as the state restores it, and the approval it holds.
struct Held {
  const char* provider;
  const char* sessionID;
  S state;
  int minute;  // last activity
  std::optional<std::string> approval;  // request identifier of a held approval
};

void restoreHeld(AppState& store, const std::vector<Held>& held) {
  std::vector<ledger::AgentSession> sessions;
  for (const Held& each : held) {
    auto session = sessionFor(each.provider, each.sessionID, each.state);
    session.lastActivityAt = Instant::fromMillis(session.lastActivityAt.millis + each.minute * 60'000LL);
    sessions.push_back(session);
  }
  store.live().restore(sessions);
  for (const Held& each : held) {
    if (!each.approval) continue;
    store.live().observeEvent(eventFor(each.provider, each.sessionID, ledger::AgentEventType::ApprovalRequested,
                                       {{"request_id", *each.approval}, {"tool_name", "Bash"}}));
  }
}

class ToolConnectionsTest : public ::testing::Test {
 protected:
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
};

TEST_F(ToolConnectionsTest, HealthTextFollowsInstallConnectingAndKnownSessions) {
  struct Case {
    Tool tool;
    const char* provider;
    const char* key;
    bool installed;
    bool connecting;
    bool sessionExists;
    const char* health;
  };
  const Case cases[] = {
      {Tool::Codex, "codex", "velmoran.codex.hooks.installed.v1", true, false, true, "已有 Codex 会话事件记录；等待新事件"},
      {Tool::Codex, "codex", "velmoran.codex.hooks.installed.v1", true, false, false, "等待审阅并信任 Hook，再发送新消息"},
      {Tool::Codex, "codex", "velmoran.codex.hooks.installed.v1", false, false, true, "未连接"},
      {Tool::WorkBuddy, "workbuddy", "velmoran.workbuddy.hooks.installed.v1", true, false, true, "本地目录与 Hook 监听正常"},
      {Tool::WorkBuddy, "workbuddy", "velmoran.workbuddy.hooks.installed.v1", true, false, false,
       "Hook 已就绪 + 本机会话监听中"},
      {Tool::WorkBuddy, "workbuddy", "velmoran.workbuddy.hooks.installed.v1", false, false, true,
       "本机会话目录监听中（未启用工具级 Hook）"},
      {Tool::WorkBuddy, "workbuddy", "velmoran.workbuddy.hooks.installed.v1", false, false, false, "未连接"},
      {Tool::WorkBuddy, "workbuddy", "velmoran.workbuddy.hooks.installed.v1", false, true, true, "正在配置本地 Hook"},
      {Tool::Antigravity, "antigravity", "velmoran.antigravity.hooks.installed.v1", true, false, true,
       "本地目录与 Hook 监听正常"},
      {Tool::Antigravity, "antigravity", "velmoran.antigravity.hooks.installed.v1", true, false, false,
       "Hook 插件已就绪 + 本机会话监听中"},
      {Tool::Antigravity, "antigravity", "velmoran.antigravity.hooks.installed.v1", false, false, true,
       "本机会话目录监听中（未启用工具级 Hook）"},
      {Tool::Antigravity, "antigravity", "velmoran.antigravity.hooks.installed.v1", true, true, false,
       "正在配置本地观察插件"},
      {Tool::DeepSeek, "deepseek", "velmoran.deepseek.hooks.installed.v1", true, false, false,
       "bundle 已安装；重启 dsh web 后生效"},
      {Tool::DeepSeek, "deepseek", "velmoran.deepseek.hooks.installed.v1", false, false, true, "未连接"},
      {Tool::DeepSeek, "deepseek", "velmoran.deepseek.hooks.installed.v1", false, true, false,
       "正在配置官方 Hooks bridge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + (c.installed ? " installed" : " not installed") +
                 (c.connecting ? ", connecting" : "") + (c.sessionExists ? ", with a session" : ""));
    MemoryUserDefaults fresh;
    AppState tools{scheduler, fresh};
    // Another provider's session does not count; a finished sub-agent does.
    const std::string other = std::string(c.provider) == "codex" ? "workbuddy" : "codex";
    std::vector<ledger::AgentSession> sessions{sessionFor(other, "other", S::Working)};
    if (c.sessionExists) sessions.push_back(sessionFor(c.provider, "child", S::Completed, "parent"));
    tools.live().restore(sessions);
    fresh.setBool(c.key, !c.installed);
    setInstalled(tools, c.tool, c.installed, c.connecting);
    EXPECT_EQ(tools.connections().providerHealth().get().at(c.provider), c.health);
    // The installed flag is stored whatever the connecting state says.
    EXPECT_EQ(fresh.boolValue(c.key), c.installed);
  }
}

TEST_F(ToolConnectionsTest, ANewStoreReadsTheInstalledFlagsBack) {
  setInstalled(store, Tool::Codex, true, false);
  setInstalled(store, Tool::WorkBuddy, false, true);
  setInstalled(store, Tool::Antigravity, true, true);
  setInstalled(store, Tool::DeepSeek, true, false);
  EXPECT_TRUE(store.connections().connecting("workbuddy").get());
  AppState next{scheduler, defaults};
  EXPECT_TRUE(next.connections().installed("codex").get());
  EXPECT_FALSE(next.connections().installed("workbuddy").get());
  EXPECT_TRUE(next.connections().installed("antigravity").get());
  EXPECT_TRUE(next.connections().installed("deepseek").get());
  // Connecting flags and health lines are not kept.
  EXPECT_FALSE(next.connections().connecting("workbuddy").get());
  EXPECT_EQ(next.connections().providerHealth().get().at("antigravity"), "未连接");
}

TEST_F(ToolConnectionsTest, TheSameValueRewritesTheKeyAndHealthWithoutNotifyingTheFlag) {
  setInstalled(store, Tool::Codex, true, false);
  NotifyCounter flag(store.connections().installed("codex"));
  defaults.setBool("velmoran.codex.hooks.installed.v1", false);  // changed behind the store's back
  store.live().restore({sessionFor("codex", "a", S::Working)});
  setInstalled(store, Tool::Codex, true, false);
  EXPECT_EQ(flag.count, 0);
  EXPECT_TRUE(defaults.boolValue("velmoran.codex.hooks.installed.v1"));
  EXPECT_EQ(store.connections().providerHealth().get().at("codex"), "已有 Codex 会话事件记录；等待新事件");
}

TEST_F(ToolConnectionsTest, CodexShowsNoRequestInItsHealthLineAndLeavesItsFlagToTheAction) {
  auto& tools = store.connections();
  tools.setConnecting("codex", true);
  EXPECT_TRUE(tools.connecting("codex").get());
  EXPECT_EQ(tools.providerHealth().get().at("codex"), "未连接");
  tools.setInstalled("codex", true, true);
  EXPECT_TRUE(tools.connecting("codex").get());
  EXPECT_EQ(tools.providerHealth().get().at("codex"), "等待审阅并信任 Hook，再发送新消息");
  tools.setInstalled("codex", true, false);
  EXPECT_TRUE(tools.connecting("codex").get());
  tools.setConnecting("codex", false);
  EXPECT_FALSE(tools.connecting("codex").get());
}

TEST_F(ToolConnectionsTest, AProviderOutsideTheTableHasNoFlagsAndWritesNoDefault) {
  auto& tools = store.connections();
  NotifyCounter health(tools.providerHealth());
  tools.setInstalled("gemini", true, true, "不应出现");
  tools.setConnecting("gemini", true);
  EXPECT_FALSE(tools.installed("gemini").get());
  EXPECT_FALSE(tools.connecting("gemini").get());
  EXPECT_EQ(health.count, 0);
  EXPECT_FALSE(store.backendNotice().get());
  EXPECT_FALSE(defaults.boolValue("velmoran.gemini.hooks.installed.v1"));
}

TEST_F(ToolConnectionsTest, AMessageBecomesTheBackendNoticeAndNoMessageLeavesBoth) {
  setInstalled(store, Tool::WorkBuddy, true, false, "WorkBuddy Hook 已安装");
  EXPECT_EQ(store.backendNotice().get(), "WorkBuddy Hook 已安装");
  EXPECT_EQ(store.notice().get(), "WorkBuddy Hook 已安装");
  setInstalled(store, Tool::WorkBuddy, false, false);
  EXPECT_EQ(store.backendNotice().get(), "WorkBuddy Hook 已安装");
  EXPECT_EQ(store.notice().get(), "WorkBuddy Hook 已安装");
}

TEST_F(ToolConnectionsTest, ActionsCallOnlyTheirOwnCallback) {
  // Before the backend starts nothing is installed: nothing happens.
  store.connections().connect("codex");
  store.connections().disconnect("deepseek");
  store.requestLaunchAtLogin(true);
  EXPECT_FALSE(store.notice().get());

  std::vector<std::string> calls;
  host.onConnectTool = [&calls](std::string_view provider) { calls.push_back("connect " + std::string(provider)); };
  host.onDisconnectTool = [&calls](std::string_view provider) {
    calls.push_back("disconnect " + std::string(provider));
  };
  host.onLaunchAtLoginChanged = [&calls](bool on) { calls.push_back(on ? "login on" : "login off"); };
  store.setHost(host);
  auto& tools = store.connections();
  for (const char* provider : {"codex", "workbuddy", "antigravity", "deepseek"}) {
    tools.connect(provider);
    tools.disconnect(provider);
  }
  store.requestLaunchAtLogin(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"connect codex", "disconnect codex", "connect workbuddy",
                                             "disconnect workbuddy", "connect antigravity", "disconnect antigravity",
                                             "connect deepseek", "disconnect deepseek", "login off"}));
  EXPECT_FALSE(store.preferences().settings().launchAtLogin.get());  // the application reports the real state
}

TEST_F(ToolConnectionsTest, TheShortcutSwitchIsStoredAndReported) {
  std::vector<bool> reported;
  host.onGlobalApprovalShortcutsChanged = [&reported](bool on) { reported.push_back(on); };
  store.setHost(host);
  store.setGlobalApprovalShortcuts(true);
  store.setGlobalApprovalShortcuts(true);
  EXPECT_TRUE(store.preferences().settings().globalApprovalShortcuts.get());
  EXPECT_EQ(reported, (std::vector<bool>{false, true, true}));  // installing reports the current value
}

// The approval `session` holds now, as the island would draw it, shown
// for `shownMillis` up to the clock's present.
ShownApproval drawn(AppState& store, const std::string& session, int shownMillis = 2000) {
  std::optional<std::string> request;
  if (session == IslandView::kDemoCard) {
    if (store.task().get().interaction) request = store.task().get().interaction->requestID;
  } else if (const auto it = store.interactions().live().get().find(session);
             it != store.interactions().live().get().end()) {
    request = it->second.requestID;
  }
  return {session, request, store.clock().continuousNow() - std::chrono::milliseconds(shownMillis)};
}

// What the pill names, as its presenter picks the session: the waiting
// approval of the latest session, seen for `shownMillis`.
IslandView pillView(AppState& store, int shownMillis = 2000) {
  IslandView view;
  const auto named =
      CompactSessionSelector::latest(store.live().rootSessions(), store.interactions().answeredSessionIDs());
  if (named && named->state == S::WaitingApproval) view.approvals.push_back(drawn(store, named->id(), shownMillis));
  return view;
}

// One press of Ctrl+Alt+Y on `view`, its key down `pressedAgo` before it
// is handled: it answers `answered` ("session/request") and nothing else,
// or nothing and says `notice`.
void expectPress(AppState& live, velmoran::testing::ManualScheduler& main, RecordingResolver& resolver,
                 const IslandView& view, const std::optional<std::string>& answered, const char* notice,
                 std::chrono::milliseconds pressedAgo = {}) {
  EXPECT_EQ(live.handleApprovalShortcut(true, view, live.clock().continuousNow() - pressedAgo), answered.has_value());
  main.runPending();
  if (!answered) {
    EXPECT_TRUE(resolver.calls.empty());
    EXPECT_EQ(live.notice().get(), notice);
    EXPECT_EQ(live.shortcutNotice().get(), notice);
    return;
  }
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].sessionID + "/" + resolver.calls[0].requestID, *answered);
  EXPECT_TRUE(resolver.calls[0].allowOnce);
}

constexpr const char* kNothing = "当前没有可以处理的一次性审批";
constexpr const char* kHandedOn = "这条一次性审批已提交，正在等待工具确认";
constexpr const char* kSeveral = "面板上有多个一次性审批，请先点一下要处理的那张卡片";
constexpr const char* kJustShown = "刚出现新的一次性审批，请先看清楚再按一次";
constexpr const char* kNotWhole = "这张审批卡片没有完整显示，请直接点卡片上的按钮";
constexpr const char* kPickedNone = "点选的卡片没有可以处理的一次性审批";
constexpr const char* kCovered = "审批卡片被其他窗口挡住了，请先移开那个窗口再按一次";

TEST_F(ToolConnectionsTest, AShortcutAnswersOnlyAnApprovalOfferingItsOption) {
  struct Case {
    const char* name;
    SimulationScenario scenario;
    bool allow;
    bool answered;
  };
  const Case cases[] = {
      {"allow on the demo approval", SimulationScenario::Approval, true, true},
      {"deny where the approval offers no \"拒绝一次\"", SimulationScenario::Approval, false, false},
      {"a question is not an approval", SimulationScenario::Question, true, false},
      {"a card without interaction", SimulationScenario::Normal, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState demo{scheduler, defaults};
    demo.demo().setSelectedScenario(c.scenario);
    demo.demo().startScenario();
    IslandView view{IslandForm::Expanded, {drawn(demo, std::string(IslandView::kDemoCard))}};
    EXPECT_EQ(demo.handleApprovalShortcut(c.allow, view, demo.clock().continuousNow()), c.answered);
    const auto& interaction = demo.task().get().interaction;
    if (!c.answered) {
      EXPECT_EQ(demo.notice().get(), kNothing);
      if (interaction) {
        EXPECT_EQ(interaction->delivery, DeliveryState::Idle);
      }
      continue;
    }
    ASSERT_TRUE(interaction);
    EXPECT_EQ(interaction->selectedOption, "允许一次");
    EXPECT_EQ(interaction->delivery, DeliveryState::Submitted);
    EXPECT_EQ(demo.notice().get(), "已提交“允许一次”；等待模拟确认");
  }
}

TEST_F(ToolConnectionsTest, AShortcutDecidesTheSelectedLiveApprovalOnce) {
  RecordingResolver resolver;
  resolver.install(store);
  store.live().restore({sessionFor("codex", "a", S::WaitingApproval)});
  store.live().observeEvent(eventFor("codex", "a", ledger::AgentEventType::ApprovalRequested,
                                  {{"request_id", "r1"}, {"tool_name", "Bash"}}));
  const IslandView view{IslandForm::Expanded, {drawn(store, "codex:a")}};
  EXPECT_TRUE(store.handleApprovalShortcut(false, view, store.clock().continuousNow()));
  // Already handed on: nothing more to answer.
  EXPECT_FALSE(store.handleApprovalShortcut(true, view, store.clock().continuousNow()));
  EXPECT_EQ(store.notice().get(), kHandedOn);
  scheduler.runPending();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].sessionID, "codex:a");
  EXPECT_EQ(resolver.calls[0].requestID, "r1");
  EXPECT_EQ(resolver.calls[0].allowOnce, false);
}

// Collapsed, the shortcut answers the request the pill names, whichever
// card was selected; while that session waits for something else, or for
// an approval only its own tool takes, the press answers nothing.
TEST_F(ToolConnectionsTest, AShortcutAnswersTheApprovalTheIslandNames) {
  struct Case {
    const char* name;
    std::vector<Held> sessions;
    const char* selected;
    bool allow;
    std::optional<std::string> answered;  // "provider:sessionID/request", none: only the notice
    const char* namedAfter = nullptr;  // the session the island names once the answer went out
  };
  const Case cases[] = {
      {"the oldest session's approval behind newer work, the newest card selected",
       {{"codex", "a", S::WaitingApproval, 1, "r1"}, {"workbuddy", "b", S::Working, 2, {}},
        {"antigravity", "c", S::Working, 3, {}}},
       "antigravity:c", true, "codex:a/r1", "antigravity:c"},
      {"of two approvals the newer, the older selected",
       {{"codex", "a", S::WaitingApproval, 1, "r1"}, {"codex", "b", S::WaitingApproval, 2, "r2"}}, "codex:a", false,
       "codex:b/r2", "codex:a"},
      {"a newer question is named: the selected approval stays unanswered",
       {{"codex", "a", S::WaitingApproval, 1, "r1"}, {"codex", "q", S::WaitingQuestion, 2, {}}}, "codex:a", true,
       std::nullopt},
      {"an approval only its own tool answers",
       {{"workbuddy", "w", S::WaitingApproval, 2, "r9"}, {"codex", "a", S::Working, 3, {}}}, "codex:a", true,
       std::nullopt},
      {"of two approvals the newer, the newest work selected",
       {{"codex", "a", S::WaitingApproval, 1, "r1"}, {"codex", "b", S::WaitingApproval, 2, "r2"},
        {"codex", "w", S::Working, 3, {}}},
       "codex:w", true, "codex:b/r2", "codex:a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmoran::testing::ManualScheduler main;
    AppState live{main, defaults};
    RecordingResolver resolver;
    resolver.install(live);
    restoreHeld(live, c.sessions);
    live.live().select(c.selected);
    ASSERT_EQ(live.live().selectedID().get(), c.selected);

    EXPECT_EQ(live.handleApprovalShortcut(c.allow, pillView(live), live.clock().continuousNow()),
              c.answered.has_value());
    main.runPending();
    if (!c.answered) {
      EXPECT_EQ(live.notice().get(), kNothing);
      EXPECT_TRUE(resolver.calls.empty());
      continue;
    }
    ASSERT_EQ(resolver.calls.size(), 1u);
    EXPECT_EQ(resolver.calls[0].sessionID + "/" + resolver.calls[0].requestID, *c.answered);
    EXPECT_EQ(resolver.calls[0].allowOnce, c.allow);
    // The answered card comes forward, with the outcome on it.
    EXPECT_EQ(live.live().selectedID().get(), resolver.calls[0].sessionID);
    ASSERT_TRUE(live.task().get().interaction);
    EXPECT_EQ(live.task().get().interaction->selectedOption, c.allow ? "允许一次" : "拒绝一次");
    const auto named =
        CompactSessionSelector::latest(live.live().rootSessions(), live.interactions().answeredSessionIDs());
    ASSERT_TRUE(named);
    EXPECT_EQ(named->id(), c.namedAfter);
  }
}

// The press answers the request drawn, once the user has had it in view
// for half a second, and only while the session still holds it. The store
// changes before the island draws the change: what the island drew, and
// since when, decides.
TEST_F(ToolConnectionsTest, AShortcutAnswersOnlyARequestDrawnHalfASecondAgo) {
  enum class Then { Nothing, Replaced, NewerElsewhere, Answered, Withdrawn };
  struct Case {
    const char* name;
    IslandForm form;
    int shownMillis;  // how long a's request r-a has been drawn at the press
    Then then;        // what the store went through after the island drew it
    std::optional<std::string> answered;  // "session/request"; none: the notice
    const char* notice = nullptr;
  };
  const Case cases[] = {
      {"pill, a press as it is drawn", IslandForm::Collapsed, 0, Then::Nothing, std::nullopt, kJustShown},
      {"pill, 499 ms", IslandForm::Collapsed, 499, Then::Nothing, std::nullopt, kJustShown},
      {"pill, 500 ms", IslandForm::Collapsed, 500, Then::Nothing, "codex:a/r-a"},
      {"card, a press as it is drawn", IslandForm::Expanded, 0, Then::Nothing, std::nullopt, kJustShown},
      {"card, 499 ms", IslandForm::Expanded, 499, Then::Nothing, std::nullopt, kJustShown},
      {"card, 500 ms", IslandForm::Expanded, 500, Then::Nothing, "codex:a/r-a"},
      {"pill, its session's request replaced before it drew again", IslandForm::Collapsed, 3000, Then::Replaced,
       std::nullopt, kJustShown},
      {"card, its session's request replaced before it drew again", IslandForm::Expanded, 3000, Then::Replaced,
       std::nullopt, kJustShown},
      // The store names b's new request; the pill has not drawn it yet.
      {"pill drawing late: a newer request elsewhere", IslandForm::Collapsed, 3000, Then::NewerElsewhere,
       "codex:a/r-a"},
      {"the request drawn was answered meanwhile", IslandForm::Collapsed, 3000, Then::Answered, std::nullopt,
       kHandedOn},
      {"the request drawn was withdrawn", IslandForm::Expanded, 3000, Then::Withdrawn, std::nullopt, kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmoran::testing::ManualScheduler main;
    AppState live{main, defaults};
    RecordingResolver resolver;
    resolver.install(live);
    restoreHeld(live, {{"codex", "a", S::WaitingApproval, 1, "r-a"}, {"codex", "b", S::Working, 2, {}}});
    IslandView view{c.form, {drawn(live, "codex:a", c.shownMillis)}};
    switch (c.then) {
      case Then::Nothing: break;
      case Then::Replaced:
        live.live().observeEvent(eventFor("codex", "a", ledger::AgentEventType::ApprovalRequested,
                                          {{"request_id", "r-a2"}, {"tool_name", "Bash"}}));
        break;
      case Then::NewerElsewhere:
        restoreHeld(live, {{"codex", "a", S::WaitingApproval, 1, "r-a"}, {"codex", "b", S::WaitingApproval, 2, "r-b"}});
        ASSERT_EQ(pillView(live).approvals.at(0).session, "codex:b");
        break;
      case Then::Answered:
        ASSERT_TRUE(live.handleApprovalShortcut(true, view, live.clock().continuousNow()));
        main.runPending();
        resolver.calls.clear();
        break;
      case Then::Withdrawn:
        live.live().observeEvent(eventFor("codex", "a", ledger::AgentEventType::InteractionCancelled, {}));
        break;
    }

    expectPress(live, main, resolver, view, c.answered, c.notice);
  }
}

// A press counts from when its key went down, however late it is handled
// (a main thread held up): a press 100 ms after the request was drawn
// handled 800 ms later, or a key held from before it was drawn, answers
// nothing; a press made 600 ms after it was drawn answers, handled late.
TEST_F(ToolConnectionsTest, AShortcutCountsFromWhenItsKeyWentDown) {
  struct Case {
    const char* name;
    int shownMillis;       // how long a's request has been drawn when the press is handled
    int pressedAgoMillis;  // how long before that its key went down
    bool answered;
  };
  const Case cases[] = {
      {"pressed 100 ms after it was drawn, handled 800 ms late", 900, 800, false},
      {"held from 450 ms before it was drawn, handled 1.2 s after it", 1200, 1650, false},
      {"pressed 600 ms after it was drawn, handled a second late", 1600, 1000, true},
  };
  for (const IslandForm form : {IslandForm::Collapsed, IslandForm::Expanded}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (form == IslandForm::Collapsed ? " (pill)" : " (card)"));
      velmoran::testing::ManualScheduler main;
      AppState live{main, defaults};
      RecordingResolver resolver;
      resolver.install(live);
      restoreHeld(live, {{"codex", "a", S::WaitingApproval, 1, "r-a"}});
      const IslandView view{form, {drawn(live, "codex:a", c.shownMillis)}};
      expectPress(live, main, resolver, view, c.answered ? std::optional<std::string>("codex:a/r-a") : std::nullopt,
                  kJustShown, std::chrono::milliseconds(c.pressedAgoMillis));
    }
  }
}

// a, b and c wait on approvals, c the newest (the pill's); s's approval is
// handed on; w works and is the selected card; c's reminder shows. The
// resolver hears what is answered from here on.
// The island's view with `picked` clicked as it is now: the request it
// waits on, if any, is the one the click was for.
IslandView pickedNow(AppState& live, IslandForm form, const std::optional<std::string>& picked) {
  IslandView view{form, {}, {}, picked};
  if (!picked) return view;
  const auto& held = live.interactions().live().get();
  if (const auto it = held.find(*picked); it != held.end() && it->second.delivery == DeliveryState::Idle) {
    view.pickedRequest = it->second.requestID;
  }
  return view;
}

void holdSeveral(AppState& live, velmoran::testing::ManualScheduler& main, RecordingResolver& resolver) {
  resolver.install(live);
  restoreHeld(live, {{"codex", "s", S::WaitingApproval, 1, "r-s"}, {"codex", "w", S::Working, 2, {}},
                     {"codex", "a", S::WaitingApproval, 3, "r-a"}, {"codex", "b", S::WaitingApproval, 4, "r-b"},
                     {"codex", "c", S::WaitingApproval, 5, "r-c"}});
  ASSERT_TRUE(live.handleApprovalShortcut(true, {IslandForm::Expanded, {drawn(live, "codex:s")}},
                                          live.clock().continuousNow()));
  main.runPending();
  live.live().select("codex:w");
  live.reminders().presentLive(*live.live().find("codex:c"));
  resolver.calls.clear();
}

// The sessions of holdSeveral on a store of their own.
struct Several {
  velmoran::testing::ManualScheduler main;
  AppState live;
  RecordingResolver resolver;
  explicit Several(MemoryUserDefaults& defaults) : live{main, defaults} { holdSeveral(live, main, resolver); }
};

// Expanded, the shortcut answers only an approval whose card shows whole,
// as the island's view reports it: the card clicked in this expansion binds
// the press; else the only one, else the pill's. Whatever card the store
// has selected plays no part; a press that answers nothing says why, over
// a reminder.
TEST_F(ToolConnectionsTest, OnTheExpandedIslandAShortcutAnswersOnlyWholeCardsSeen) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> shown;  // sessions shown whole, and for how long (ms)
    std::vector<std::string> partly;                 // sessions whose choices show, not the whole card
    std::optional<std::string> picked;
    std::optional<std::string> answered;  // none: the notice
    const char* notice = nullptr;
  };
  const Case cases[] = {
      {"none on screen", {}, {}, std::nullopt, std::nullopt, kNothing},
      {"one, not the pill's", {{"codex:a", 900}}, {}, std::nullopt, "codex:a"},
      {"several, the pill's among them", {{"codex:a", 900}, {"codex:c", 900}}, {}, std::nullopt, "codex:c"},
      {"several, none picked", {{"codex:a", 900}, {"codex:b", 900}}, {}, std::nullopt, std::nullopt, kSeveral},
      {"one seen, one just come into view", {{"codex:a", 900}, {"codex:c", 100}}, {}, std::nullopt, std::nullopt,
       kJustShown},
      {"the picked one of several", {{"codex:a", 900}, {"codex:b", 900}, {"codex:c", 900}}, {}, "codex:a", "codex:a"},
      {"picked, beside one just come into view", {{"codex:a", 900}, {"codex:c", 100}}, {}, "codex:a", "codex:a"},
      {"picked, just come into view", {{"codex:a", 100}, {"codex:b", 900}}, {}, "codex:a", std::nullopt, kJustShown},
      {"picked, scrolled out of view", {{"codex:a", 900}, {"codex:b", 900}}, {}, "codex:c", std::nullopt, kNotWhole},
      {"picked, its title scrolled off", {{"codex:b", 900}}, {"codex:a"}, "codex:a", std::nullopt, kNotWhole},
      {"only buttons show", {}, {"codex:c"}, std::nullopt, std::nullopt, kNotWhole},
      {"a submitted one only", {{"codex:s", 900}}, {}, std::nullopt, std::nullopt, kHandedOn},
      {"a submitted one, clicked once submitted, beside one waiting", {{"codex:s", 900}, {"codex:b", 900}}, {}, "codex:s",
       std::nullopt, kHandedOn},
      {"a working card picked", {{"codex:a", 900}}, {}, "codex:w", std::nullopt, kPickedNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Several several(defaults);
    auto& [main, live, resolver] = several;

    IslandView view = pickedNow(live, IslandForm::Expanded, c.picked);
    for (const auto& [session, millis] : c.shown) view.approvals.push_back(drawn(live, session, millis));
    for (const auto& session : c.partly) view.partlyShown.push_back(drawn(live, session));
    expectPress(live, main, resolver, view,
                c.answered ? std::optional<std::string>(*c.answered + "/r-" + c.answered->substr(6)) : std::nullopt,
                c.notice);
  }
}

// A click binds the press to the request its card waited on: once that
// request is answered (by the card's own buttons, here "codex:a"), or its
// card is hidden, ignored or gone, the press follows the usual rules and
// answers the one other request seen whole. Clicked with no request, a card
// still holds the press and says so.
TEST_F(ToolConnectionsTest, AClickBindsThePressOnlyWhileItsRequestWaits) {
  struct Case {
    const char* name;
    std::function<void(AppState&, velmoran::testing::ManualScheduler&)> after;  // what happens after the click
    std::optional<std::string> answered;
    const char* notice = nullptr;
  };
  const auto answerA = [](AppState& live, velmoran::testing::ManualScheduler& main) {
    const auto a = *live.live().find("codex:a");
    live.interactions().selectOption("允许一次", a, "r-a");
    live.interactions().submit(a, "r-a");
    main.runPending();
  };
  const Case cases[] = {
      {"its request still waits", [](AppState&, auto&) {}, std::nullopt, kNotWhole},
      {"answered with its own buttons", answerA, "codex:b"},
      {"answered, then confirmed",
       [&](AppState& live, auto& main) {
         answerA(live, main);
         live.live().observeEvent(eventFor("codex", "a", ledger::AgentEventType::ToolStarted, {{"tool_name", "Bash"}}));
       },
       "codex:b"},
      {"its request gone, a new one come",
       [](AppState& live, auto&) {
         live.live().observeEvent(eventFor("codex", "a", ledger::AgentEventType::ApprovalRequested,
                                           {{"request_id", "r-a2"}, {"tool_name", "Bash"}}));
       },
       "codex:b"},
      {"its card hidden", [](AppState& live, auto&) { live.live().setHidden("codex:a", true); }, "codex:b"},
      {"its session ignored",
       [](AppState& live, auto&) {
         live.live().select("codex:a");
         live.live().ignoreTask();
       },
       "codex:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Several several(defaults);
    auto& [main, live, resolver] = several;
    IslandView view = pickedNow(live, IslandForm::Expanded, "codex:a");
    ASSERT_EQ(view.pickedRequest, "r-a");
    c.after(live, main);
    resolver.calls.clear();
    // Scrolled on: "codex:a" out of view, "codex:b" whole and seen long enough.
    view.approvals = {drawn(live, "codex:b", 900)};
    expectPress(live, main, resolver, view,
                c.answered ? std::optional<std::string>(*c.answered + "/r-" + c.answered->substr(6)) : std::nullopt,
                c.notice);
  }
  // A card clicked while it waited on nothing says so, beside one ready.
  Several several(defaults);
  auto& [main, live, resolver] = several;
  IslandView view = pickedNow(live, IslandForm::Expanded, "codex:w");
  view.approvals = {drawn(live, "codex:b", 900)};
  expectPress(live, main, resolver, view, std::nullopt, kPickedNone);
}

// A request the user may not have read whole holds the press, whatever
// else shows ready: one whose card shows only in part (its buttons), one
// another window lies over (the pill, a card, the card clicked in), and
// one the view reports with no time (not seen yet). Nothing is answered,
// and the notice says what to do.
TEST_F(ToolConnectionsTest, ARequestNotSeenWholeHoldsThePress) {
  struct Shown {
    std::string session;
    int millis = 900;  // how long it has shown; negative: the view gives no time
    bool covered = false;
    bool whole = true;  // false: in partlyShown
  };
  struct Case {
    const char* name;
    IslandForm form;
    std::vector<Shown> shown;
    std::optional<std::string> picked;
    std::optional<std::string> answered;  // none: the notice
    const char* notice = nullptr;
  };
  const Case cases[] = {
      {"a whole one beside one showing its buttons only", IslandForm::Expanded,
       {{"codex:a"}, {"codex:c", 900, false, false}}, std::nullopt, std::nullopt, kNotWhole},
      {"a whole one beside one just scrolled half in", IslandForm::Expanded,
       {{"codex:a"}, {"codex:c", 0, false, false}}, std::nullopt, std::nullopt, kNotWhole},
      {"a whole one beside one handed on, in part", IslandForm::Expanded,
       {{"codex:a"}, {"codex:s", 900, false, false}}, std::nullopt, "codex:a"},
      {"the pill under another window", IslandForm::Collapsed, {{"codex:c", 900, true}}, std::nullopt,
       std::nullopt, kCovered},
      {"a whole one beside one under another window", IslandForm::Expanded,
       {{"codex:a"}, {"codex:c", 900, true}}, std::nullopt, std::nullopt, kCovered},
      {"the only card, under another window", IslandForm::Expanded, {{"codex:a", 900, true}}, std::nullopt,
       std::nullopt, kCovered},
      {"a card in part, under another window", IslandForm::Expanded, {{"codex:a", 900, true, false}},
       std::nullopt, std::nullopt, kCovered},
      {"the picked card under another window", IslandForm::Expanded, {{"codex:a", 900, true}, {"codex:b"}},
       "codex:a", std::nullopt, kCovered},
      {"the picked card in part, under another window", IslandForm::Expanded,
       {{"codex:a", 900, true, false}, {"codex:b"}}, "codex:a", std::nullopt, kCovered},
      {"the pill, with no time", IslandForm::Collapsed, {{"codex:c", -1}}, std::nullopt, std::nullopt,
       kJustShown},
      {"a card with no time", IslandForm::Expanded, {{"codex:a", -1}}, std::nullopt, std::nullopt, kJustShown},
      {"the pill, seen and uncovered", IslandForm::Collapsed, {{"codex:c"}}, std::nullopt, "codex:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Several several(defaults);
    auto& [main, live, resolver] = several;

    IslandView view = pickedNow(live, c.form, c.picked);
    for (const Shown& each : c.shown) {
      ShownApproval shown = drawn(live, each.session, std::max(each.millis, 0));
      if (each.millis < 0) shown.since.reset();
      shown.covered = each.covered;
      (each.whole ? view.approvals : view.partlyShown).push_back(shown);
    }
    expectPress(live, main, resolver, view,
                c.answered ? std::optional<std::string>(*c.answered + "/r-" + c.answered->substr(6)) : std::nullopt,
                c.notice);
  }
  EXPECT_EQ(ShownApproval{}.since, std::nullopt) << "a view that gives no time has not seen it";
}

// A shortcut's notice is about what the island showed at the press: a new
// reminder, or the island collapsing, takes it away; other notices stay.
TEST_F(ToolConnectionsTest, AShortcutsNoticeGoesWithANewReminder) {
  restoreHeld(store, {{"codex", "a", S::Completed, 1, {}}, {"codex", "b", S::WaitingApproval, 2, "r-b"}});
  EXPECT_FALSE(store.handleApprovalShortcut(true, {}, store.clock().continuousNow()));
  EXPECT_TRUE(store.isShortcutNoticeShown());
  store.reminders().presentLive(*store.live().find("codex:b"));
  EXPECT_EQ(store.notice().get(), std::nullopt);
  EXPECT_FALSE(store.isShortcutNoticeShown());

  EXPECT_FALSE(store.handleApprovalShortcut(true, {}, store.clock().continuousNow()));
  store.dismissShortcutNotice();
  EXPECT_EQ(store.notice().get(), std::nullopt);
  store.setBackendNotice("数据库只读");
  store.dismissShortcutNotice();
  store.reminders().presentLive(*store.live().find("codex:a"));
  EXPECT_EQ(store.notice().get(), "数据库只读");
}

TEST_F(ToolConnectionsTest, ProviderHealthAndFailureSummaryNotifyOnlyOnChange) {
  NotifyCounter health(store.connections().providerHealth());
  store.connections().setProviderHealth("codex", "未连接");
  EXPECT_EQ(health.count, 0);
  store.connections().setProviderHealth("gemini", "监听中");  // a new provider is added
  store.connections().setProviderHealth("gemini", "监听中");
  EXPECT_EQ(health.count, 1);
  EXPECT_EQ(store.connections().providerHealth().get().at("gemini"), "监听中");

  NotifyCounter summary(store.helperFailureSummary());
  intake::HelperFailureSummary same = store.helperFailureSummary().get();
  store.setHelperFailureSummary(same);
  EXPECT_EQ(summary.count, 0);
}

}  // namespace
}  // namespace velmoran::state
