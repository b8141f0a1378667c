/*
 * Presses the connect and disconnect buttons of ConnectorActions against tool files in a temporary
 * home and checks what reaches the application state: the installed and connecting flags, the
 * notice and the health line. The background work runs on a real pool of two threads, while the
 * test thread plays the main thread, so a test makes a press and then pumps the scheduler until
 * the expected state appears. The hooks count executable lookups and catalog syncs, which tells
 * the requests that ran from those that were dropped. At the end the actions go first, then the
 * pool, and only then is the environment restored.
 */
#include "backend/connector_actions.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connectors/codex_connector_service.h"
#include "connectors/connector_test_home.h"
#include "ledger/provider_profile.h"
#include "platform/user_defaults.h"
#include "platform/worker_pool.h"
#include "state/app_state.h"
#include "support/manual_scheduler.h"

namespace velmoran::backend {
namespace {

using connectors::connector_test_home::ConnectorTestHome;

class ConnectorActionsTest : public ConnectorTestHome {
 protected:
  void SetUp() override {
    ConnectorTestHome::SetUp();
    // The value is copied into a string at once, since the setenv below may replace the storage
    // getenv points to. The check keeps a null pointer out of the string when PATH is not set.
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    // No dsh anywhere we look.
    ::setenv("PATH", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // The actions were built on a reference to the pool, so they have to go before the pool does.
    actions_.reset();
    finishBackgroundWork();  // nothing may read PATH or HOME while they are put back
    ::setenv("PATH", savedPath_.c_str(), 1);
    // The home is taken down last, so that background steps still running until the join above
    // find their files.
    ConnectorTestHome::TearDown();
  }
  // With std::nullopt the hook reports that there is no executable, which makes connecting fail. A
  // test may call this again to swap that answer: the new actions share the old store, and the
  // counters go on counting.
  void makeActions(std::optional<std::string> executable = "/opt/Velmoran/velmoran") {
    ConnectorActions::Hooks hooks;
    // The path is captured by value because the parameter is gone by the time the hook runs.
    hooks.executablePath = [this, executable] {
      ++executableLookups_;
      return executable;
    };
    hooks.syncCatalog = [this](std::string_view provider) {
      if (provider == "workbuddy") ++workBuddySyncs_;
      if (provider == "antigravity") ++antigravitySyncs_;
    };
    actions_ = std::make_unique<ConnectorActions>(store_, main_, *pool_, hooks);
  }
  // Waits for every background step the pool took, then joins its threads.
  void finishBackgroundWork() { pool_.reset(); }
  // Plays the main thread until the condition holds. The condition is tested before the deadline
  // and before any task runs, so one that is already true returns at once. When nothing is pending
  // the thread yields, which lets the pool's threads get on with their work.
  template <typename Pred>
  bool pumpUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (main_.runPending() == 0) std::this_thread::yield();
    }
    return true;
  }
  std::string notice() const { return store_.backendNotice().get().value_or(""); }
  // An absent health line comes back as an empty string, so a test can compare texts without first
  // asking whether the provider has one.
  std::string health(const std::string& provider) const {
    const auto& map = store_.connections().providerHealth().get();
    const auto it = map.find(provider);
    return it == map.end() ? std::string() : it->second;
  }

  std::string savedPath_;
  testing::ManualScheduler main_;
  MemoryUserDefaults defaults_;
  // Built from the scheduler and the defaults, so it has to be declared after both.
  state::AppState store_{main_, defaults_};
  // Held in an optional so that a test can destroy the pool, and thereby join its threads, before
  // the fixture itself goes.
  std::optional<WorkerPool> pool_{std::in_place, "connector-actions-test", 2};
  std::unique_ptr<ConnectorActions> actions_;
  int executableLookups_ = 0;  // one per connect request that ran
  int workBuddySyncs_ = 0;
  int antigravitySyncs_ = 0;
};

TEST_F(ConnectorActionsTest, StartShowsWhatIsOnDiskBeforeTheButtonsDoAnything) {
  // Connected through the service directly, before any actions exist, so only the probe of the
  // files can raise the flag checked below.
  ASSERT_TRUE(connectors::CodexConnectorService::connect(std::string("/opt/v")).ok());
  makeActions();
  actions_->start();
  // Nothing has pumped the main thread since the start, so the probe's answer cannot have been
  // taken in yet.
  EXPECT_FALSE(actions_->isReady());
  ASSERT_TRUE(pumpUntil([&] { return actions_->isReady(); }));
  EXPECT_TRUE(store_.connections().installed("codex").get());
  EXPECT_FALSE(store_.connections().installed("workbuddy").get());
  EXPECT_TRUE(actions_->isReady());
}

// A press made while the start's probe runs (the first-run guide shows its
// buttons at once) waits for it, then runs: the last press of each tool.
TEST_F(ConnectorActionsTest, APressWhileTheProbeRunsIsCarriedOutOnceItIsIn) {
  makeActions();
  actions_->start();
  actions_->disconnect("codex");
  actions_->connect("codex");  // the last press of a tool counts
  actions_->connect("workbuddy");
  ASSERT_FALSE(actions_->isReady());
  EXPECT_EQ(executableLookups_, 0) << "nothing runs before the probe is in";
  // The connecting flags alone could be down before the waiting presses begin. Two lookups, one
  // for codex and one for workbuddy, show that both connects ran and that the earlier disconnect
  // was replaced.
  ASSERT_TRUE(pumpUntil([&] {
    return actions_->isReady() && !store_.connections().connecting("codex").get() &&
           !store_.connections().connecting("workbuddy").get() && executableLookups_ == 2;
  }));
  EXPECT_TRUE(store_.connections().installed("codex").get());
  EXPECT_TRUE(store_.connections().installed("workbuddy").get());
  EXPECT_TRUE(connectors::CodexConnectorService::isConnected());
}

TEST_F(ConnectorActionsTest, CodexConnectReportsTheBackupOrThatNothingWasOverwrittenAndIgnoresASecondPress) {
  makeActions();
  // Without a start there is no probe to wait for, so the press takes effect at once and the flag
  // is up before any pumping.
  actions_->connect("codex");
  EXPECT_TRUE(store_.connections().connecting("codex").get());
  actions_->connect("codex");  // ignored while the first runs
  ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting("codex").get(); }));
  EXPECT_TRUE(store_.connections().installed("codex").get());
  EXPECT_TRUE(notice().ends_with("之后发送新消息，历史事件不会回补。本次未覆盖已有配置")) << notice();
  // Two presses but one lookup: the second was dropped rather than queued.
  EXPECT_EQ(executableLookups_, 1);

  // Puts a foreign hook in place of the file written above, so the next connect finds something of
  // the user's to back up.
  write(".codex/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo mine"}]}]}})");
  actions_->connect("codex");
  ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting("codex").get(); }));
  EXPECT_NE(notice().find("配置备份：hooks.json.20"), std::string::npos) << notice();

  actions_->disconnect("codex");
  ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting("codex").get(); }));
  EXPECT_FALSE(store_.connections().installed("codex").get());
  EXPECT_NE(notice().find("Codex Hook 已断开；仅移除了Velmoran自己的配置。设置已备份到 hooks.json."), std::string::npos)
      << notice();
}

TEST_F(ConnectorActionsTest, FailuresShowTheErrorTwiceAndTheInstalledFlagAsTheToolsSay) {
  makeActions(std::nullopt);
  // The flag is raised by hand with nothing on disk, so a flag that is kept and one that is probed
  // afresh end differently.
  store_.connections().setInstalled("codex", true, false);
  actions_->connect("codex");
  ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting("codex").get(); }));
  EXPECT_TRUE(store_.connections().installed("codex").get());  // a Codex failure keeps the flag
  EXPECT_EQ(notice(), "Codex 连接失败：The application executable is unavailable.");
  EXPECT_EQ(health("codex"), "连接失败：The application executable is unavailable.");

  store_.connections().setInstalled("workbuddy", true, false);
  actions_->connect("workbuddy");
  ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting("workbuddy").get(); }));
  EXPECT_FALSE(store_.connections().installed("workbuddy").get());  // the probe's answer
  EXPECT_EQ(notice(), "WorkBuddy 连接失败：当前应用可执行文件路径不可用。");
  EXPECT_EQ(health("workbuddy"), "连接失败：当前应用可执行文件路径不可用。");
  EXPECT_EQ(workBuddySyncs_, 0);

  // This time there is an executable, so the failure has to come from dsh, which the PATH set for
  // the tests does not lead to.
  makeActions();
  actions_->connect("deepseek");
  ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting("deepseek").get(); }));
  EXPECT_EQ(notice(),
            "DeepSeek Harness 连接失败：The dsh command is unavailable. Install or configure DeepSeek Harness, then retry.");
  EXPECT_FALSE(store_.connections().installed("deepseek").get());
}

// Health lines and notices go into the diagnostics export, which promises
// no commands: a broken configuration is named by its place only.
TEST_F(ConnectorActionsTest, ABrokenConfigurationIsShownByItsPlaceNeverByItsBytes) {
  write(".codex/hooks.json", "{\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": \"ntfy --token=S3cretPw\n\"}]}]}\n}\n");
  write(".workbuddy/settings.json", "{\"hooks\": \"ntfy --token=S3cretPw\n\"}");
  makeActions();
  actions_->connect("codex");
  ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting("codex").get(); }));
  EXPECT_EQ(health("codex"), "连接失败：Codex hooks.json 不是有效的 JSON：第 2 行第 67 列，语法错误。");
  EXPECT_EQ(notice(), "Codex 连接失败：Codex hooks.json 不是有效的 JSON：第 2 行第 67 列，语法错误。");
  actions_->connect("workbuddy");
  ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting("workbuddy").get(); }));
  EXPECT_EQ(health("workbuddy"), "连接失败：WorkBuddy settings.json 不是有效的 JSON 对象配置文件。");
  for (const auto& [provider, text] : store_.connections().providerHealth().get()) {
    EXPECT_EQ(text.find("S3cret"), std::string::npos) << provider << ": " << text;
  }
}

TEST_F(ConnectorActionsTest, EveryToolInTheTableRunsItsOwnServiceAndAnUnknownOneNothing) {
  makeActions(std::nullopt);
  actions_->connect("gemini");
  EXPECT_EQ(executableLookups_, 0);
  EXPECT_FALSE(store_.connections().connecting("gemini").get());
  for (const auto& profile : ledger::kProviderProfiles) {
    SCOPED_TRACE(profile.id);
    actions_->connect(profile.id);
    ASSERT_TRUE(pumpUntil([&] { return !store_.connections().connecting(profile.id).get(); }));
    // Without an executable every service refuses, each in its own words.
    EXPECT_TRUE(notice().starts_with(profile.connected.failed)) << notice();
    EXPECT_TRUE(health(std::string(profile.id)).starts_with("连接失败：")) << health(std::string(profile.id));
  }
  // One lookup for each profile and none for gemini, so the total equals the size of the table.
  EXPECT_EQ(executableLookups_, static_cast<int>(std::size(ledger::kProviderProfiles)));
}

TEST_F(ConnectorActionsTest, AntigravityAndWorkBuddySayWhatChangedAndReadTheirCatalogs) {
  makeActions();
  actions_->connect("antigravity");
  // The wait ends on the sync rather than on the connecting flag, so the notice has to be in place
  // by the time the main thread has run that step.
  ASSERT_TRUE(pumpUntil([&] { return antigravitySyncs_ == 1; }));
  EXPECT_EQ(notice(),
            "Antigravity 已安装本地观察插件（~/.gemini/config/plugins/velmoran）。本机会话目录实时同步已同时启用；"
            "开启新轮次对话后可捕获工具调用动态。");
  actions_->connect("antigravity");
  ASSERT_TRUE(pumpUntil([&] { return antigravitySyncs_ == 2; }));
  EXPECT_NE(notice().find("本地观察插件已为最新配置"), std::string::npos);

  actions_->connect("workbuddy");
  ASSERT_TRUE(pumpUntil([&] { return workBuddySyncs_ == 1; }));
  EXPECT_EQ(notice(),
            "WorkBuddy 本地 Hook 已配置（已写入本地配置）。本机会话目录实时同步已同时启用；新会话或重启 WorkBuddy "
            "后还将接收工具级细分事件。");
  EXPECT_TRUE(store_.connections().installed("workbuddy").get());
}

TEST_F(ConnectorActionsTest, AnOutcomeArrivingAfterTheActionsAreGoneChangesNothing) {
  makeActions();
  actions_->connect("codex");
  // The order matters: the actions go while the request is under way, joining the pool makes sure
  // its work is over, and the pump then runs whatever it posted. The connecting flag stays up
  // because nobody is left to lower it.
  actions_.reset();
  finishBackgroundWork();
  main_.runPending();
  EXPECT_TRUE(store_.connections().connecting("codex").get());
  EXPECT_FALSE(store_.connections().installed("codex").get());
}

}  // namespace
}  // namespace velmoran::backend
