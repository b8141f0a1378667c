/*
 * Checks the about page's texts and switches in two layers. Two tables pass plain values to the
 * functions that word the run mode and the connectors; a fixture then builds an AppState and a
 * SettingsStore and checks the page presented from them. The page is a snapshot, so it is
 * presented again after the state changes.
 */
#include "windows/about_page_presenter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ledger/agent_session.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "support/manual_scheduler.h"
#include "windows/settings_store.h"

namespace velmoran::windows {
namespace {

// A session in the Working state with its id as its title. Its fixed times lie 16,930 seconds
// before the fixture's clock starts; a caller that needs a sub-agent sets the parent itself.
ledger::AgentSession working(const char* provider, const char* id) {
  ledger::AgentSession session;
  session.provider = provider;
  session.sessionID = id;
  session.title = id;
  session.state = ledger::AgentSessionState::Working;
  session.firstSeenAt = Instant::fromMillis(1'740'800'000'000);
  session.lastActivityAt = Instant::fromMillis(1'740'800'000'000);
  session.revision = 1;
  return session;
}

// Live is decided before demo, and only live mode names a tool. A provider without a display name
// shows its raw id, as "qoder" does, and no selection gives the general word.
TEST(AboutPagePresenterTest, RunModeNamesTheSelectedToolOrTheMode) {
  const struct {
    const char* name;
    bool live, demo;
    std::optional<ledger::AgentSession> selected;
    const char* want;
  } cases[] = {
      {"live, Codex selected", true, false, working("codex", "a"), "Codex 实时事件 + 本机 SQLite"},
      {"live, DeepSeek selected", true, false, working("deepseek", "a"), "DeepSeek Harness 实时事件 + 本机 SQLite"},
      {"live, unknown provider", true, false, working("qoder", "a"), "qoder 实时事件 + 本机 SQLite"},
      {"live, none selected", true, false, std::nullopt, "AI 工具 实时事件 + 本机 SQLite"},
      {"live wins over demo", true, true, std::nullopt, "AI 工具 实时事件 + 本机 SQLite"},
      {"demo", false, true, std::nullopt, "本机模拟数据"},
      {"neither", false, false, std::nullopt, "等待实时事件 + 本机 SQLite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(presentRunMode(c.live, c.demo, c.selected), c.want);
  }
}

// Received sessions alone count for WorkBuddy and Antigravity, which then show directory sync
// only. An installed hook or plug-in brings the longer text even when no session was received, as
// the case with every one installed shows. The order is fixed, whichever connectors are active.
TEST(AboutPagePresenterTest, ConnectorSummaryJoinsTheActiveConnectors) {
  const struct {
    const char* name;
    InstalledConnectors installed;
    ReceivedProviders received;
    const char* want;
  } cases[] = {
      {"nothing", {}, {}, "未连接"},
      {"Codex sessions alone are no connector", {}, {.codex = true}, "未连接"},
      {"Codex and DeepSeek hooks", {.codex = true, .deepSeek = true}, {}, "Codex Hook、DeepSeek Harness Hooks bridge"},
      {"WorkBuddy sessions without its hook", {}, {.workBuddy = true}, "WorkBuddy 目录同步"},
      {"WorkBuddy hook", {.workBuddy = true}, {.workBuddy = true}, "WorkBuddy Hook + 目录同步"},
      {"Antigravity sessions and plug-in",
       {.antigravity = true},
       {.antigravity = true},
       "Antigravity 插件 + 目录同步"},
      {"every one, in order",
       {.codex = true, .workBuddy = true, .antigravity = true, .deepSeek = true},
       {},
       "Codex Hook、WorkBuddy Hook + 目录同步、Antigravity 插件 + 目录同步、DeepSeek Harness Hooks bridge"},
      {"sessions only", {}, {.codex = true, .workBuddy = true, .antigravity = true},
       "WorkBuddy 目录同步、Antigravity 目录同步"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(presentConnectorSummary(c.installed, c.received), c.want);
  }
}

class AboutPageStoreTest : public ::testing::Test {
 protected:
  // The members are built in this order and destroyed in reverse: the state takes the scheduler
  // and the defaults, and the store takes the state.
  testing::ManualScheduler scheduler{Instant::fromMillis(1'740'816'930'000)};
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  SettingsStore store{state};
};

// The scheduler is never run here, so a change must show on the page as soon as the call that
// makes it returns.
TEST_F(AboutPageStoreTest, ThePageFollowsTheStoresModesConnectorsAndSessions) {
  AboutPageModel model = presentAboutPage(store);
  EXPECT_EQ(model.version, "0.1.0 · 本地版");
  EXPECT_EQ(model.runMode, "本机模拟数据");
  EXPECT_EQ(model.connectors, "未连接");
  EXPECT_EQ(model.demoButton, "退出本地演示");
  EXPECT_FALSE(model.wantsDemoMode);
  EXPECT_TRUE(model.canAdvanceSimulation);

  // wantsDemoMode is the mode the button would switch to, not the current one: false while the
  // demo runs, true once it is left.
  store.setDemoMode(model.wantsDemoMode);
  model = presentAboutPage(store);
  EXPECT_EQ(model.runMode, "等待实时事件 + 本机 SQLite");
  EXPECT_EQ(model.demoButton, "进入本地演示");
  EXPECT_TRUE(model.wantsDemoMode);
  EXPECT_FALSE(model.canAdvanceSimulation);

  // A sub-agent of WorkBuddy counts as its sessions; the selected Codex
  // session names the run.
  ledger::AgentSession child = working("workbuddy", "w-child");
  child.parentSessionID = "w-root";
  state.live().restore({working("codex", "c"), child});
  state.connections().setInstalled("deepseek", true, false);
  model = presentAboutPage(store);
  EXPECT_EQ(model.runMode, "Codex 实时事件 + 本机 SQLite");
  // The Codex session adds no connector because its hook is not installed, while DeepSeek appears
  // without any session.
  EXPECT_EQ(model.connectors, "WorkBuddy 目录同步、DeepSeek Harness Hooks bridge");
  EXPECT_FALSE(model.canAdvanceSimulation);

  // The store refuses demo mode while live sessions show.
  store.setDemoMode(model.wantsDemoMode);
  // The whole model is compared because live wins over demo in the run mode's text, which alone
  // might hide a switch that went through.
  EXPECT_EQ(presentAboutPage(store), model);
}

}  // namespace
}  // namespace velmoran::windows
