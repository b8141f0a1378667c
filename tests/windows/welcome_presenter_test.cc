/*
 * Checks what the welcome guide says as plain data, without building a window. Facts about a tool
 * (installed, connecting, received) go into presentWelcomeCard, which picks its badge, colour and
 * button, while presentWelcome yields the whole page of cards and surrounding text. The card tests
 * hand in facts directly; the last test has welcomeFacts derive them from the connection flags and
 * a list of sessions. The tables are walked in loops, with a trace naming the row that failed.
 */
#include "windows/welcome_presenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/agent_session.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/manual_scheduler.h"

namespace velmoran::windows {
namespace {

// Green marks a tool that is set up or already delivering, amber a Codex hook still waiting for
// its first event, grey Codex without its hook, and sky a tool that can still be enabled.
constexpr const char* kGreen = "#34D399";
constexpr const char* kAmber = "#FBBF24";
constexpr const char* kGrey = "#94A3B8";
constexpr const char* kSky = "#38BDF8";

// The tools weigh the same facts differently: for Codex, received counts only together with
// installed, while for WorkBuddy and Antigravity either one alone is enough for green.
TEST(WelcomePresenterTest, BadgesFollowTheHookAndTheSessionsHeld) {
  const struct {
    const char* provider;
    bool installed;
    bool received;
    const char* badge;
    const char* color;
  } cases[] = {
      {"codex", true, true, "已收到会话事件", kGreen},
      {"codex", true, false, "已配置，待信任/事件", kAmber},
      // Sessions read from Codex's own files say nothing about our hook.
      {"codex", false, true, "尚未连接", kGrey},
      {"codex", false, false, "尚未连接", kGrey},
      {"workbuddy", true, true, "目录与 Hook 均已就绪", kGreen},
      {"workbuddy", true, false, "本地 Hook 已配置", kGreen},
      {"workbuddy", false, true, "本机目录实时同步中", kGreen},
      {"workbuddy", false, false, "可一键启用增强监听", kSky},
      {"antigravity", true, true, "目录与插件均已就绪", kGreen},
      {"antigravity", true, false, "本地观察插件已配置", kGreen},
      {"antigravity", false, true, "本机目录实时同步中", kGreen},
      {"antigravity", false, false, "可一键启用工具观察", kSky},
  };
  for (const auto& c : cases) {
    // The table has no connecting column: each row must give the same badge and colour whether or
    // not a request is running.
    for (const bool connecting : {false, true}) {
      SCOPED_TRACE(std::string(c.provider) + (c.installed ? " installed" : "") + (c.received ? " received" : "") +
                   (connecting ? " connecting" : ""));
      // The facts are filled by position as installed, connecting, received, unlike the table's
      // column order. All three are bools, so a swapped pair would still compile.
      const WelcomeCardModel card = presentWelcomeCard(c.provider, {c.installed, connecting, c.received});
      EXPECT_EQ(card.provider, c.provider);
      EXPECT_EQ(card.badge, c.badge);
      EXPECT_EQ(card.badgeColor, island::Color::hex(c.color));
    }
  }
}

// The title depends on installed alone, and the button is enabled only when the tool is neither
// installed nor connecting. Codex not installed but connecting thus keeps "连接 Codex" and is merely
// disabled.
TEST(WelcomePresenterTest, TheButtonOffersToConnectUntilInstalledAndRestsWhileARequestRuns) {
  const struct {
    const char* provider;
    bool installed;
    bool connecting;
    const char* title;
    bool enabled;
  } cases[] = {
      {"codex", false, false, "连接 Codex", true},
      {"codex", false, true, "连接 Codex", false},
      {"codex", true, false, "Codex Hook 已配置", false},
      {"codex", true, true, "Codex Hook 已配置", false},
      {"workbuddy", false, false, "连接 WorkBuddy", true},
      {"workbuddy", false, true, "连接 WorkBuddy", false},
      {"workbuddy", true, false, "WorkBuddy Hook 已配置", false},
      {"antigravity", false, false, "连接 Antigravity", true},
      {"antigravity", false, true, "连接 Antigravity", false},
      {"antigravity", true, false, "Antigravity 插件已配置", false},
  };
  for (const auto& c : cases) {
    // Received sessions must not change the button: WorkBuddy without its hook still offers to
    // connect even when its badge is already green.
    for (const bool received : {false, true}) {
      SCOPED_TRACE(std::string(c.provider) + (c.installed ? " installed" : "") + (c.connecting ? " connecting" : "") +
                   (received ? " received" : ""));
      const WelcomeCardModel card = presentWelcomeCard(c.provider, {c.installed, c.connecting, received});
      EXPECT_EQ(card.buttonTitle, c.title);
      EXPECT_EQ(card.buttonEnabled, c.enabled);
    }
  }
}

TEST(WelcomePresenterTest, AFirstStartOffersAllThreeToolsAndPointsDeepSeekToTheSettings) {
  const WelcomeModel model = presentWelcome({});
  EXPECT_EQ(model.heading, "Velmoran");
  EXPECT_EQ(model.tagline, "贴合屏幕顶部的本地优先 AI 任务指挥中心 · 实时感知会话、审批提醒与工作账本");
  // Stops the test here if the count is wrong, since the loop below indexes three cards.
  ASSERT_EQ(model.cards.size(), 3u);
  const struct {
    const char* provider;
    const char* title;
    const char* description;
    const char* footnote;
  } cards[] = {
      {"codex", "Codex 本地连接",
       "备份并更新 ~/.codex/hooks.json，结合本机目录同步呈现项目名、会话标题、工具动态和一次性审批。不保存提示词、命令或聊天正文。",
       "首次写入后请在 Codex（CLI /hooks）审阅并信任 Hook 定义，再发送新消息即可生效。"},
      {"workbuddy", "WorkBuddy 本地连接",
       "自动只读同步 ~/.workbuddy/workbuddy.db 会话状态与标题；点击连接可同时配置 ~/.workbuddy/settings.json 本地 Hook，"
       "捕获工具调用与子 Agent 细粒度动态。",
       "全程本机运行，无需 OAuth 登录，不读取账号密钥或对话正文。"},
      {"antigravity", "Antigravity（反重力）本地连接",
       "自动只读同步 ~/.gemini/antigravity/conversation_summaries.db 的进行中会话、子 Agent 与标题；点击连接会装入纯观察"
       "本地插件，实时显示工具执行进度。",
       "不拦截工具授权，不改动全局 config.json，不读取对话正文。"},
  };
  // Compares by index, so the order of the cards is checked along with their text.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cards[i].provider);
    EXPECT_EQ(model.cards[i].provider, cards[i].provider);
    EXPECT_EQ(model.cards[i].title, cards[i].title);
    EXPECT_EQ(model.cards[i].description, cards[i].description);
    EXPECT_EQ(model.cards[i].footnote, cards[i].footnote);
    EXPECT_TRUE(model.cards[i].buttonEnabled);
  }
  EXPECT_EQ(model.noteTitle, "本地优先与更多连接器");
  EXPECT_EQ(model.noteBody,
            "DeepSeek Harness 可在「设置 → AI 工具」中配置官方 Hooks bridge。所有会话状态、运行时段账本与偏好均保存在"
            "本机 SQLite，诊断文件仅在你主动导出时生成。");
  EXPECT_EQ(model.laterTitle, "稍后设置");
  EXPECT_EQ(model.finishTitle, "进入Velmoran");
}

// The facts come from the state: each tool's own flags, and sessions of it
// wherever they are held, hidden or ignored.
TEST(WelcomePresenterTest, FactsReadEachToolsFlagsAndEverySessionHeld) {
  using ledger::AgentSessionState;
  // Locals are destroyed in reverse order, so the scheduler and the defaults outlive the state
  // built from them.
  testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  auto hidden = state::testing::sessionFor("codex", "c-1", AgentSessionState::Completed);
  hidden.isHidden = true;
  auto ignored = state::testing::sessionFor("antigravity", "a-1", AgentSessionState::Working);
  ignored.isIgnored = true;
  const auto deepseek = state::testing::sessionFor("deepseek", "d-1", AgentSessionState::Working);
  state.connections().setInstalled("workbuddy", true, false);
  state.connections().setConnecting("antigravity", true);
  // DeepSeek has no card in the guide, so its installed flag must not turn up in the facts of the
  // other three.
  state.connections().setInstalled("deepseek", true, false);

  // The flags set above hold for every row, so only received differs between them. With the hidden
  // Codex and the ignored Antigravity session, Codex goes from nothing set to received, and
  // Antigravity from connecting to connecting and received.
  const struct {
    const char* name;
    std::vector<ledger::AgentSession> sessions;
    WelcomeFacts want;
  } cases[] = {
      {"none", {}, {{{false, false, false}, {true, false, false}, {false, true, false}}}},
      {"hidden and ignored", {hidden, ignored}, {{{false, false, true}, {true, false, false}, {false, true, true}}}},
      {"another tool's", {deepseek}, {{{false, false, false}, {true, false, false}, {false, true, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WelcomeFacts facts = welcomeFacts(state.connections(), c.sessions);
    // The wanted facts are listed in the order of kWelcomeProviders: Codex, WorkBuddy,
    // Antigravity. Reordering the providers means reordering every row.
    for (std::size_t i = 0; i < facts.size(); ++i) {
      SCOPED_TRACE(std::string(kWelcomeProviders[i]));
      EXPECT_EQ(facts[i].installed, c.want[i].installed);
      EXPECT_EQ(facts[i].connecting, c.want[i].connecting);
      EXPECT_EQ(facts[i].received, c.want[i].received);
    }
  }
}

}  // namespace
}  // namespace velmoran::windows
