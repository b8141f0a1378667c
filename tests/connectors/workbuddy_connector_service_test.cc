/*
 * Runs the WorkBuddy connector on a real settings.json and helper script in a test home. Connect
 * adds one group per event and returns the backup's path if it changed the file; disconnect takes
 * the groups out again. The tests read the files back to show that the user's own settings, file
 * mode, links and concurrent edits survive, and that a refused file stays as it was.
 */
#include "connectors/workbuddy_connector_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/connector_files.h"
#include "connectors/connector_test_home.h"

namespace velmoran::connectors {
namespace {

using connector_test_home::ConnectorTestHome;

class WorkBuddyConnectorTest : public ConnectorTestHome {
 protected:
  std::string settingsFile() const { return path(".workbuddy/settings.json"); }
  std::string helper() const { return WorkBuddyConnectorService::helperPath(); }
  // Without a file this parses "null", so a test sees a JSON null instead of an exception.
  nlohmann::json settings() const { return nlohmann::json::parse(read(settingsFile()).value_or("null")); }
  // The exact group expected under every event. The marker stands before the command as a shell
  // assignment, and the quotes keep a helper path with spaces in one piece.
  nlohmann::json ownGroup() const {
    return {{"hooks",
             {{{"type", "command"},
               {"command", "VELMORAN_HOOK_MARKER=velmoran '" + helper() + "' --workbuddy-hook"},
               {"timeout", 5}}}}};
  }
};

TEST_F(WorkBuddyConnectorTest, ConnectAddsElevenEqualGroupsBesideTheUsersSettingsAndDisconnectTakesHooksAway) {
  const std::string original = "{\n  \"model\": \"hunyuan\",\n  \"telemetry\": false\n}\n";
  write(".workbuddy/settings.json", original, 0640);

  auto connected = WorkBuddyConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().description();
  ASSERT_TRUE(connected->has_value());
  // The first star opens the result, the second the optional path inside it. The backup holds the
  // bytes from before the change.
  EXPECT_EQ(read(**connected), original);
  EXPECT_EQ(modeOf(settingsFile()), 0640u);
  auto after = settings();
  EXPECT_EQ(after["model"], "hunyuan");
  EXPECT_EQ(after["telemetry"], false);
  ASSERT_EQ(after["hooks"].size(), 11u);
  for (const auto event : WorkBuddyHookInstaller::kEventNames) {
    EXPECT_EQ(after["hooks"][std::string(event)], nlohmann::json::array({ownGroup()})) << event;
  }
  // `exec` replaces the shell with the application, so no extra process stays between the tool and
  // the hook.
  EXPECT_EQ(read(helper()),
            "#!/bin/sh\nexport VELMORAN_HOOK_MARKER=velmoran\nexec '/opt/Velmoran/velmoran' --workbuddy-hook\n");
  EXPECT_TRUE(WorkBuddyConnectorService::isConnected());

  auto disconnected = WorkBuddyConnectorService::disconnect();
  ASSERT_TRUE(disconnected.ok());
  EXPECT_TRUE(disconnected->has_value());
  // The `hooks` key was not there before, so it goes completely and leaves no empty object.
  EXPECT_EQ(settings(), nlohmann::json({{"model", "hunyuan"}, {"telemetry", false}}));
  // One backup from connect and one from disconnect, as each changed the file.
  EXPECT_EQ(backupCount(path(".workbuddy")), 2);
  EXPECT_FALSE(exists(helper()));
}

TEST_F(WorkBuddyConnectorTest, ABrokenFileIsNotValidConfigurationAndAListOfHooksIsAnInvalidRoot) {
  write(".workbuddy/settings.json", "{\"hooks\": ");
  for (const auto& failed : {WorkBuddyConnectorService::connect(executable_), WorkBuddyConnectorService::disconnect()}) {
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description(), "WorkBuddy settings.json 不是有效的 JSON 对象配置文件。");
  }
  EXPECT_FALSE(WorkBuddyConnectorService::isConnected());

  write(".workbuddy/settings.json", R"({"hooks":[]})");
  auto connected = WorkBuddyConnectorService::connect(executable_);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().description(), "WorkBuddy settings.json 中的 root Hook 配置结构无效。");
  // Disconnect finds nothing of ours in a list, so it succeeds without a change or a backup,
  // whereas connect has no place to add to and must refuse.
  auto disconnected = WorkBuddyConnectorService::disconnect();
  ASSERT_TRUE(disconnected.ok());
  EXPECT_FALSE(disconnected->has_value());
  EXPECT_EQ(read(settingsFile()), R"({"hooks":[]})");

  write(".workbuddy/settings.json", R"({"hooks":{"Notification":"on"}})");
  auto named = WorkBuddyConnectorService::connect(executable_);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().description(), "WorkBuddy settings.json 中的 Notification Hook 配置结构无效。");
  EXPECT_EQ(read(settingsFile()), R"({"hooks":{"Notification":"on"}})");
}

TEST_F(WorkBuddyConnectorTest, AMissingEventIsNotConnectedAndConnectAddsJustThatGroup) {
  ASSERT_TRUE(WorkBuddyConnectorService::connect(executable_).ok());
  auto partial = settings();
  // One missing event out of eleven is enough for isConnected() to be false.
  partial["hooks"].erase("PostToolUseFailure");
  write(".workbuddy/settings.json", partial.dump(2));
  EXPECT_FALSE(WorkBuddyConnectorService::isConnected());

  auto completed = WorkBuddyConnectorService::connect(executable_);
  ASSERT_TRUE(completed.ok());
  EXPECT_TRUE(completed->has_value());
  EXPECT_EQ(settings()["hooks"]["PostToolUseFailure"], nlohmann::json::array({ownGroup()}));
  EXPECT_TRUE(WorkBuddyConnectorService::isConnected());
}

TEST_F(WorkBuddyConnectorTest, TheHelperPathInUseIsNamedInWorkBuddysWords) {
  write(".local/share/Velmoran/bin/velmoran-workbuddy-hook", "#!/bin/sh\n", 0700);
  auto connected = WorkBuddyConnectorService::connect(executable_);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().description(), "本地 WorkBuddy helper 路径已存在非本应用创建的文件。");
  // The foreign helper is still in place, so this also shows that the missing executable is
  // reported first.
  EXPECT_EQ(WorkBuddyConnectorService::connect(std::nullopt).error().description(), "当前应用可执行文件路径不可用。");
}

TEST_F(WorkBuddyConnectorTest, ADeeplyNestedOrSwappedSettingsFileIsRefusedWithItsCauseInTheDetail) {
  // 100,000 nested lists. A parser that calls itself for each level would run out of stack, hence
  // the run on a small one; the file must be refused at the depth limit instead.
  const std::string deep = R"({"hooks":{"Stop":[{"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]}}";
  write(".workbuddy/settings.json", deep);
  for (const bool connect : {true, false}) {
    onSmallStack([&] {
      auto failed = connect ? WorkBuddyConnectorService::connect(executable_) : WorkBuddyConnectorService::disconnect();
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().description(), "WorkBuddy settings.json 不是有效的 JSON 对象配置文件。");
      EXPECT_NE(failed.error().detail().find("嵌套超过 256 层"), std::string::npos) << failed.error().detail();
    });
  }
  EXPECT_EQ(read(settingsFile()), deep);
  EXPECT_FALSE(exists(helper()));

  // The raw line break inside the text is the error. `{"hooks": "` takes 11 characters and `ntfy
  // --token=S3cretPw` 21, so it stands in column 33. The detail may give that position but no
  // piece of the text, which could hold a password.
  write(".workbuddy/settings.json", "{\"hooks\": \"ntfy --token=S3cretPw\n\"}");
  auto broken = WorkBuddyConnectorService::connect(executable_);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().description(), "WorkBuddy settings.json 不是有效的 JSON 对象配置文件。");
  EXPECT_NE(broken.error().detail().find("第 1 行第 33 列，语法错误"), std::string::npos) << broken.error().detail();
  EXPECT_EQ(broken.error().detail().find("S3cret"), std::string::npos) << broken.error().detail();

  ::unlink(settingsFile().c_str());
  // Opening a FIFO for reading waits until someone writes, so connect must notice the file type or
  // this test would hang.
  ASSERT_EQ(::mkfifo(settingsFile().c_str(), 0600), 0);
  auto fifo = WorkBuddyConnectorService::connect(executable_);
  ASSERT_FALSE(fifo.ok());
  EXPECT_NE(fifo.error().detail().find("FIFO"), std::string::npos) << fifo.error().detail();
}

TEST_F(WorkBuddyConnectorTest, ALinkedSettingsFolderIsFollowedOnlyIntoTheUsersOwnFolder) {
  write("dotfiles/workbuddy/settings.json", R"({"model":"hunyuan"})");
  ASSERT_EQ(::symlink(path("dotfiles/workbuddy").c_str(), path(".workbuddy").c_str()), 0);
  auto connected = WorkBuddyConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().detail();
  EXPECT_TRUE(WorkBuddyConnectorService::isConnected());
  EXPECT_EQ(nlohmann::json::parse(*read(path("dotfiles/workbuddy/settings.json")))["model"], "hunyuan");
  // The backup lies beside the real file, in the folder the link points to.
  EXPECT_EQ(backupCount(path("dotfiles/workbuddy")), 1);
  struct stat st{};
  ASSERT_EQ(::lstat(path(".workbuddy").c_str(), &st), 0);
  // lstat looks at the link itself: connect wrote through it and did not put a real folder in its
  // place.
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The skip ends the test here, after the checks above have run; the rest needs chown.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(::chown(path("dotfiles/workbuddy").c_str(), 4242, 4242), 0);
  auto refused = WorkBuddyConnectorService::disconnect();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description(),
            "WorkBuddy settings.json 无法使用：.workbuddy 是符号链接，指向其他用户的文件夹 " +
                walkedPath("dotfiles/workbuddy") + "。");
  // Our entries are still in the file, but a folder owned by another user is not read as
  // connected.
  EXPECT_FALSE(WorkBuddyConnectorService::isConnected());
}

TEST_F(WorkBuddyConnectorTest, AnEditMadeWhileTheSettingsAreRewrittenIsKept) {
  write(".workbuddy/settings.json", R"({"apiKey":"old"})");
  int windows = 0;
  // The callback runs when the file is about to be replaced. Its first call writes a new key, so
  // connect must start over from the new contents; later calls write nothing, so that the next
  // attempt can finish.
  const ConnectorFiles::ReplaceWindowForTesting window([&](const std::string&) {
    if (windows++ == 0) write(".workbuddy/settings.json", R"({"apiKey":"rotated"})");
  });
  auto connected = WorkBuddyConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().detail();
  EXPECT_EQ(settings()["apiKey"], "rotated");
  EXPECT_TRUE(WorkBuddyConnectorService::isConnected());
  ASSERT_TRUE(connected->has_value());
  // The one backup holds the edited text, not the text read at first: nothing remains of the
  // attempt that was given up.
  EXPECT_EQ(read(**connected), R"({"apiKey":"rotated"})");
  EXPECT_EQ(backupCount(path(".workbuddy")), 1);
}

}  // namespace
}  // namespace velmoran::connectors
