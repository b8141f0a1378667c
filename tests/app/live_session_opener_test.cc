#include "app/live_session_opener.h"

#include <gtest/gtest.h>

#include "app/read_aloud_controller.h"
#include "app_test_support.h"
#include "support/fake_desktop_services.h"

namespace velmoran::app {
namespace {

using app_test_support::session;
using fake_desktop_services::FakeDesktopLauncher;
using fake_desktop_services::FakeSpeechSynthesizer;
using ledger::AgentSessionState;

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

class LiveSessionOpenerFixture : public ::testing::Test {
 protected:
  app_test_support::StoreFixture fx;
  FakeDesktopLauncher launcher{fx.scheduler};
  LiveSessionOpener opener{launcher, fx.store};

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
  EXPECT_EQ(launcher.openedUrls.size(), 1u);
  launcher.urlOpens = false;
  EXPECT_EQ(open(session("codex", "t-2", AgentSessionState::Working)),
            "无法打开 Codex 会话；请确认 Codex 已安装并支持 codex://threads 链接");

  EXPECT_EQ(open(session("workbuddy", "w", AgentSessionState::Working)), "未找到已安装的 WorkBuddy 应用");
  launcher.installed = {{"com.tencent.workbuddy.desktop", true}, {"com.workbuddy.workbuddy-ai.desktop", true}};
  EXPECT_EQ(open(session("workbuddy", "w", AgentSessionState::Working)), "已切换到 WorkBuddy（会话：“修复登录”）");
  EXPECT_EQ(launcher.launched, std::vector<std::string>{"/usr/share/applications/com.tencent.workbuddy.desktop"});

  EXPECT_EQ(open(session("antigravity", "g", AgentSessionState::Working)), "未找到已安装的 Antigravity 应用");
  launcher.installed = {{"antigravity.desktop", true}};
  launcher.launchError = "gio 退出状态 2";
  EXPECT_EQ(open(session("antigravity", "g", AgentSessionState::Working)), "无法打开 Antigravity：gio 退出状态 2");

  EXPECT_EQ(open(session("deepseek", "d", AgentSessionState::Working)),
            "DeepSeek Harness 尚无受支持的会话跳转入口；请回原工具处理。");
}

class ReadAloudControllerTest : public ::testing::Test {
 protected:
  FakeSpeechSynthesizer voice;
  std::vector<std::function<void(Result<std::string, std::string>)>> fetches;
  std::vector<std::string> notices;
  std::vector<std::pair<bool, bool>> flags;
  ReadAloudController controller{
      voice,
      [this](std::string, double timeout, std::function<void(Result<std::string, std::string>)> done) {
        EXPECT_EQ(timeout, 15.0);
        fetches.push_back(std::move(done));
      },
      {[this](bool loading, bool speaking) { flags.emplace_back(loading, speaking); },
       [this](std::string notice) { notices.push_back(std::move(notice)); }}};
};

TEST_F(ReadAloudControllerTest, OneFetchAtATimeThenSpeaksInChinese) {
  const auto codex = session("codex", "t", AgentSessionState::Completed);
  controller.readLatestCodexReply(session("workbuddy", "w", AgentSessionState::Completed));
  EXPECT_TRUE(fetches.empty());
  controller.readLatestCodexReply(codex);
  controller.readLatestCodexReply(codex);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(notices.back(), "正在读取当前 Codex 会话的最新完整回复…");
  fetches[0](std::string("已完成修复。"));
  EXPECT_EQ(voice.spoken, std::vector<std::string>{"已完成修复。"});
  EXPECT_EQ(voice.languages, std::vector<std::string>{"zh-CN"});
  EXPECT_EQ(flags.back(), std::make_pair(false, true));
  voice.onEnded();
  EXPECT_EQ(flags.back(), std::make_pair(false, false));
}

TEST_F(ReadAloudControllerTest, StopDuringTheFetchSpeaksNothingAfterwards) {
  controller.readLatestCodexReply(session("codex", "t", AgentSessionState::Completed));
  controller.stop();
  EXPECT_EQ(flags.back(), std::make_pair(false, false));
  EXPECT_EQ(notices.back(), "已停止朗读");
  fetches[0](std::string("迟到的回复"));
  EXPECT_TRUE(voice.spoken.empty());
  EXPECT_EQ(notices.back(), "已停止朗读");
}

TEST_F(ReadAloudControllerTest, AReaderFailureIsShown) {
  controller.readLatestCodexReply(session("codex", "t", AgentSessionState::Completed));
  fetches[0](Err(std::string("读取 Codex 回复超时，请稍后重试。")));
  EXPECT_EQ(notices.back(), "朗读失败：读取 Codex 回复超时，请稍后重试。");
  EXPECT_EQ(flags.back(), std::make_pair(false, false));
}

}  // namespace
}  // namespace velmoran::app
