#include "connectors/antigravity_connector_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/connector_test_home.h"

namespace velmoran::connectors {
namespace {

using connector_test_home::ConnectorTestHome;

class AntigravityConnectorTest : public ConnectorTestHome {
 protected:
  std::string folder() const { return path(".gemini/config/plugins/velmoran"); }
  std::string manifest() const { return folder() + "/plugin.json"; }
  std::string hooksFile() const { return folder() + "/hooks.json"; }
  std::string helper() const { return AntigravityConnectorService::helperPath(); }
  nlohmann::json parsed(const std::string& file) const { return nlohmann::json::parse(read(file).value_or("null")); }
};

TEST_F(AntigravityConnectorTest, ConnectWritesThePluginOnceAndDisconnectRemovesItAndItsEmptyFolder) {
  auto connected = AntigravityConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().description();
  EXPECT_TRUE(*connected);

  EXPECT_EQ(parsed(manifest()),
            nlohmann::json({{"name", "velmoran"},
                            {"displayName", "Velmoran"},
                            {"description",
                             "向本机Velmoran报告 Antigravity 会话、子 Agent 与工具执行状态（仅作只读观察，不拦截授权）。"},
                            {"version", "0.1.0"}}));
  const nlohmann::json entry = {{"type", "command"},
                                {"command", "VELMORAN_HOOK_MARKER=velmoran '" + helper() + "' --antigravity-hook"},
                                {"timeout", 5}};
  EXPECT_EQ(parsed(hooksFile()),
            nlohmann::json({{"velmoran",
                             {{"enabled", true},
                              {"SessionStart", {entry}},
                              {"PreInvocation", {entry}},
                              {"PostInvocation", {entry}},
                              {"PostToolUse", {{{"matcher", ""}, {"hooks", {entry}}}}},
                              {"Stop", {entry}}}}}));
  EXPECT_EQ(modeOf(manifest()), 0600u);
  EXPECT_EQ(modeOf(hooksFile()), 0600u);
  EXPECT_TRUE(AntigravityConnectorService::isConnected());

  // Reformatted but equal files, and a moved executable, change nothing.
  write(".gemini/config/plugins/velmoran/hooks.json", parsed(hooksFile()).dump());
  auto again = AntigravityConnectorService::connect(std::string("/usr/local/bin/velmoran"));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(read(hooksFile()), parsed(hooksFile()).dump());

  auto disconnected = AntigravityConnectorService::disconnect();
  ASSERT_TRUE(disconnected.ok());
  EXPECT_TRUE(*disconnected);
  EXPECT_FALSE(exists(folder()));
  EXPECT_FALSE(exists(helper()));
  EXPECT_TRUE(exists(path(".gemini/config/plugins")));

  auto nothing = AntigravityConnectorService::disconnect();
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);
}

TEST_F(AntigravityConnectorTest, AForeignManifestIsNeverOverwrittenOrRemoved) {
  for (const std::string manifestBytes : {R"({"name":"other-plugin"})", R"({"name":7})", "not json", "[]"}) {
    SCOPED_TRACE(manifestBytes);
    write(".gemini/config/plugins/velmoran/plugin.json", manifestBytes);
    write(".gemini/config/plugins/velmoran/hooks.json", "{}");
    auto connected = AntigravityConnectorService::connect(executable_);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().description(), "已存在同名的其他 Antigravity 插件，为避免覆盖已停止写入。");
    EXPECT_FALSE(exists(helper()));  // rolled back
    auto disconnected = AntigravityConnectorService::disconnect();
    ASSERT_FALSE(disconnected.ok());
    EXPECT_EQ(disconnected.error().code, ConnectorError::Code::ForeignPluginConflict);
    EXPECT_EQ(read(manifest()), manifestBytes);
    EXPECT_EQ(read(hooksFile()), "{}");
  }
}

TEST_F(AntigravityConnectorTest, AFolderWithOnlyAHooksFileIsOursAndOtherFilesKeepTheFolder) {
  write(".gemini/config/plugins/velmoran/hooks.json", R"({"velmoran":{"enabled":false}})");
  write(".gemini/config/plugins/velmoran/notes.txt", "mine");
  AccountLookup::Operation accounts;
  EXPECT_FALSE(AntigravityHookInstaller::isInstalled(accounts));
  auto connected = AntigravityConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok());
  EXPECT_TRUE(*connected);
  EXPECT_EQ(parsed(hooksFile())["velmoran"]["enabled"], true);
  EXPECT_TRUE(AntigravityConnectorService::isConnected());

  auto disabled = parsed(hooksFile());
  disabled["velmoran"]["enabled"] = false;
  write(".gemini/config/plugins/velmoran/hooks.json", disabled.dump());
  EXPECT_FALSE(AntigravityConnectorService::isConnected());

  ASSERT_TRUE(AntigravityConnectorService::disconnect().ok());
  EXPECT_FALSE(exists(manifest()));
  EXPECT_FALSE(exists(hooksFile()));
  EXPECT_EQ(read(folder() + "/notes.txt"), "mine");
}

TEST_F(AntigravityConnectorTest, LinksAndFilesInPlaceOfThePluginAreInvalid) {
  write("elsewhere/plugin.json", R"({"name":"velmoran"})");
  ASSERT_EQ(::mkdir(path(".gemini").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path(".gemini/config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path(".gemini/config/plugins").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), folder().c_str()), 0);
  for (const auto& failed : {AntigravityConnectorService::connect(executable_),
                             AntigravityConnectorService::disconnect()}) {
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description(), "Antigravity 插件目录或配置文件结构无效。");
  }
  EXPECT_EQ(read(path("elsewhere/plugin.json")), R"({"name":"velmoran"})");
  ::unlink(folder().c_str());

  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("elsewhere/plugin.json").c_str(), hooksFile().c_str()), 0);
  auto linkedHooks = AntigravityConnectorService::connect(executable_);
  ASSERT_FALSE(linkedHooks.ok());
  EXPECT_EQ(linkedHooks.error().code, ConnectorError::Code::InvalidConfiguration);
  EXPECT_EQ(read(path("elsewhere/plugin.json")), R"({"name":"velmoran"})");
}

TEST_F(AntigravityConnectorTest, AFailedWriteNamesItsCauseAndRollsTheScriptBack) {
  write(".gemini/config/plugins", "a file where the plug-in folders should be");
  auto connected = AntigravityConnectorService::connect(executable_);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().code, ConnectorError::Code::WriteFailed);
  EXPECT_TRUE(connected.error().description().starts_with("写入 Antigravity 插件失败：文件操作失败："))
      << connected.error().description();
  EXPECT_FALSE(exists(helper()));
}

TEST_F(AntigravityConnectorTest, AnOccupiedHelperPathStopsConnectButNotDisconnect) {
  ASSERT_TRUE(AntigravityConnectorService::connect(executable_).ok());
  write(".local/share/Velmoran/bin/velmoran-antigravity-hook", "#!/bin/sh\necho user\n", 0700);
  auto connected = AntigravityConnectorService::connect(executable_);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().description(), "本地 Antigravity helper 路径已存在非本应用创建的文件。");
  auto disconnected = AntigravityConnectorService::disconnect();
  ASSERT_TRUE(disconnected.ok());
  EXPECT_TRUE(*disconnected);
  EXPECT_EQ(read(helper()), "#!/bin/sh\necho user\n");
}

// ~/.gemini, and ~/.local where our helper scripts live, linked to another
// user's 0777 folder: they could swap anything in it.
TEST_F(AntigravityConnectorTest, FoldersLinkedIntoAnotherUsersFolderAreRefusedNamingWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* link;
    std::string want;  // before the folder's path
  };
  const Case cases[] = {
      {".local", "本地 Antigravity helper 文件夹无法使用：.local 是符号链接，指向其他用户的文件夹 "},
      {".gemini", "Antigravity 插件目录无法使用：.gemini 是符号链接，指向其他用户的文件夹 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string theirs = path(std::string("theirs") + c.link);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::symlink(theirs.c_str(), path(c.link).c_str()), 0);
    auto connected = AntigravityConnectorService::connect(executable_);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().description(), c.want + walkedPath(std::string("theirs") + c.link) + "。");
    EXPECT_TRUE(folderNames(theirs).empty());
    EXPECT_FALSE(AntigravityConnectorService::isConnected());
    ASSERT_EQ(::unlink(path(c.link).c_str()), 0);
  }
}

}  // namespace
}  // namespace velmoran::connectors
