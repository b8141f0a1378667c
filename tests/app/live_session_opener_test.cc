/*
 * Checks where a jump to a live session leads and which text the user reads about it. The opener
 * works against a fake launcher that records URLs and desktop entries, and leaves its answer as
 * the store's backend notice. The scheduler has to run before that notice is read. The last test
 * carries the notice on through the presenter to what the island shows.
 */
#include "app/live_session_opener.h"

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "island/root_view_presenter.h"
#include "support/fake_desktop_services.h"

namespace velmoran::app {
namespace {

using app_test_support::session;
using fake_desktop_services::FakeDesktopLauncher;
using ledger::AgentSessionState;

// An invalid id gives no URL at all instead of an escaped one. The length limit is inclusive: 160
// letters pass and 161 do not.
TEST(LiveSessionOpenerTest, CodexThreadIdentifierRule) {
  const std::pair<std::string, bool> cases[] = {
      {"019a-2b.c_D", true}, {std::string(160, 'a'), true}, {std::string(161, 'a'), false},
      {"", false},           {"a/b", false},                {"a b", false},
      {"会话", false},       {"a?x=1", false}};
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(LiveSessionOpener::codexThreadUrl(id), valid ? std::optional("codex://threads/" + id) : std::nullopt);
  }
}

// Members are built in declaration order: the launcher needs the scheduler in `fx`, and the opener
// needs both the launcher and the store.
class LiveSessionOpenerFixture : public ::testing::Test {
 protected:
  app_test_support::StoreFixture fx;
  FakeDesktopLauncher launcher{fx.scheduler};
  LiveSessionOpener opener{launcher, fx.store};

  // Returns the notice in the store once the queued work has run. Successive calls in the provider
  // test expect different texts, so a notice left by the step before cannot pass for a new one.
  std::optional<std::string> open(const ledger::AgentSession& s) {
    opener.openLiveSession(s);
    fx.scheduler.runPending();
    return fx.store.backendNotice().get();
  }
};

TEST_F(LiveSessionOpenerFixture, EachProviderGetsItsTargetOrText) {
  EXPECT_EQ(open(session("codex", "t-1", AgentSessionState::Working)), "已请求 Codex 打开“修复登录”");
  EXPECT_EQ(launcher.openedUrls, std::vector<std::string>{"codex://threads/t-1"});
  EXPECT_EQ(open(session("codex", "a/b", AgentSessionState::Working)), "Codex 会话 ID 无效，无法打开该会话");
  // Still only the URL of t-1: the invalid id never reached the launcher.
  EXPECT_EQ(launcher.openedUrls.size(), 1u);
  launcher.urlOpens = false;
  EXPECT_EQ(open(session("codex", "t-2", AgentSessionState::Working)),
            "无法打开 Codex 会话；请确认 Codex 已安装并支持 codex://threads 链接");

  EXPECT_EQ(open(session("workbuddy", "w", AgentSessionState::Working)), "未找到已安装的 WorkBuddy 应用");
  // With both entries installed, exactly one is launched, by its full path.
  launcher.installed = {{"com.tencent.workbuddy.desktop", true}, {"com.workbuddy.workbuddy-ai.desktop", true}};
  EXPECT_EQ(open(session("workbuddy", "w", AgentSessionState::Working)), "已切换到 WorkBuddy（会话：“修复登录”）");
  EXPECT_EQ(launcher.launched, std::vector<std::string>{"/usr/share/applications/com.tencent.workbuddy.desktop"});

  EXPECT_EQ(open(session("antigravity", "g", AgentSessionState::Working)), "未找到已安装的 Antigravity 应用");
  // Replaces the whole map, so the WorkBuddy entries are gone from here on.
  launcher.installed = {{"antigravity.desktop", true}};
  launcher.launchError = "gio 退出状态 2";
  EXPECT_EQ(open(session("antigravity", "g", AgentSessionState::Working)), "无法打开 Antigravity：gio 退出状态 2");

  EXPECT_EQ(open(session("deepseek", "d", AgentSessionState::Working)),
            "DeepSeek Harness 尚无受支持的会话跳转入口；请回原工具处理。");
}

// The island shows a jump's answer whatever else it shows: a card that shows
// its outcome (the selected session failed, waits or is done), a reminder.
TEST_F(LiveSessionOpenerFixture, AFailedJumpAlwaysSaysSoOnTheIsland) {
  using island::RootViewModel;
  using island::RootViewPresenter;
  const std::string failed = "无法打开 Codex 会话；请确认 Codex 已安装并支持 codex://threads 链接";
  launcher.urlOpens = false;
  for (const AgentSessionState state :
       {AgentSessionState::Working, AgentSessionState::Failed, AgentSessionState::WaitingApproval,
        AgentSessionState::Completed}) {
    // Four states, each without and with a reminder, make eight passes.
    for (const bool reminder : {false, true}) {
      SCOPED_TRACE(std::string(ledger::rawValue(state)) + (reminder ? " under a reminder" : ""));
      const auto target = session("codex", "t-1", state);
      fx.store.live().restore({target});
      fx.store.live().select(target.id());
      fx.scheduler.runPending();
      state::IslandReminder waiting;
      waiting.title = "Codex 有审批等你处理";
      // The pass before may have left a reminder up; the empty value takes it down again.
      fx.store.reminders().show(reminder ? std::optional(waiting) : std::nullopt);
      fx.store.requestJump(target);
      // Read before the scheduler runs: the progress text has already replaced the failure shown
      // in the pass before.
      EXPECT_EQ(RootViewPresenter::present(island::RootViewInput::from(fx.store)).noticeText, "正在打开Codex…");
      ASSERT_EQ(open(target), failed);
      const RootViewModel shown = RootViewPresenter::present(island::RootViewInput::from(fx.store));
      EXPECT_EQ(shown.overlay, RootViewModel::Overlay::NoticeBanner);
      EXPECT_EQ(shown.noticeText, failed);
    }
  }
}

}  // namespace
}  // namespace velmoran::app
