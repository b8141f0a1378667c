/*
 * Runs install, isPrepared and uninstall on real files in a temporary home and checks what lands
 * on disk, which return values come back and what stays untouched. A test first puts the support
 * folder in some state (absent, holding foreign files, linked elsewhere or already installed),
 * then makes the call and reads the files back. JSON files are compared parsed, so key order and
 * spacing don't matter there, while the patch is compared as text. The refusal tests also check
 * that the files or folders already there were left alone.
 */
#include "connectors/deepseek_hook_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/connector_test_home.h"

namespace velmoran::connectors {
namespace {

using connector_test_home::ConnectorTestHome;

// The path helpers only build strings: the support folder does not exist until a test or install
// creates it, so a test can decide what install finds.
class DeepSeekHookInstallerTest : public ConnectorTestHome {
 protected:
  // The test's requests share one look at the accounts, as one of the service's would.
  AccountLookup::Operation accounts_;
  std::string support() const { return path("support"); }
  std::string configuration() const { return support() + "/codex-hooks.json"; }
  std::string package() const { return support() + "/dsh-bundle/package.json"; }
  std::string patch() const { return support() + "/dsh-bundle/cordis.patch.yml"; }
  // A missing file parses as JSON null, so a comparison fails with a readable difference;
  // malformed JSON throws and ends the test.
  nlohmann::json parsed(const std::string& file) const { return nlohmann::json::parse(read(file).value_or("null")); }
};

TEST_F(DeepSeekHookInstallerTest, InstallWritesTheThreeFilesAgainWithTheSameBytesAndKeptModes) {
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts_, support(), "/opt/Velmoran/velmoran").ok());

  // The marker is a shell variable assignment in front of the quoted executable, so the command
  // carries it and still runs as usual.
  const nlohmann::json entry = {{"type", "command"},
                                {"command", "VELMORAN_DSH_HOOK_MARKER=velmoran '/opt/Velmoran/velmoran' --deepseek-hook-codex"},
                                {"timeout", 3},
                                {"async", false}};
  // Braces around a single value make a one-element array here, so the first entry of Stop is
  // reached as ["hooks"]["Stop"][0]["hooks"][0].
  const nlohmann::json group = {{"hooks", {entry}}};
  EXPECT_EQ(parsed(configuration()), nlohmann::json({{"hooks",
                                                       {{"SessionStart", {group}},
                                                        {"UserPromptSubmit", {group}},
                                                        {"PreToolUse", {group}},
                                                        {"PostToolUse", {group}},
                                                        {"Stop", {group}}}}}));
  EXPECT_EQ(parsed(package()),
            nlohmann::json({{"name", "velmoran-dsh-hooks"},
                            {"version", "0.1.0"},
                            {"private", true},
                            {"description", "Local DeepSeek Harness hooks bridge configuration owned by Velmoran."},
                            {"velmoran", {{"marker", "VELMORAN_DSH_HOOK_MARKER=velmoran"}}},
                            {"dsh", {{"bundle", {{"patch", "./cordis.patch.yml"}}}}}}));
  // The expected text ends at the closing quote, without a final newline; one extra newline is
  // enough to make isPrepared say no in a later test.
  EXPECT_EQ(read(patch()),
            "# VELMORAN_DSH_HOOK_MARKER=velmoran\n- insert:\n  - id: velmoran-codex-hooks\n"
            "    name: '@deepseek-ai/dsh-hooks-codex'\n    config:\n      configPath: '" +
                configuration() + "'");
  EXPECT_EQ(modeOf(support()), 0700u);
  EXPECT_EQ(modeOf(support() + "/dsh-bundle"), 0700u);
  EXPECT_EQ(modeOf(package()), 0600u);
  EXPECT_TRUE(DeepSeekHookInstaller::isPrepared(accounts_, support()));

  // 0644 differs from the 0600 the manifest got above, so a second install that recreated the
  // configuration with a fresh private mode would show up here.
  ASSERT_EQ(::chmod(configuration().c_str(), 0644), 0);
  const auto before = read(configuration());
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts_, support(), "/opt/Velmoran/velmoran").ok());
  EXPECT_EQ(read(configuration()), before);
  EXPECT_EQ(modeOf(configuration()), 0644u);

  // Moving the application does not make the files unprepared.
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts_, support(), "/elsewhere/velmoran").ok());
  EXPECT_TRUE(DeepSeekHookInstaller::isPrepared(accounts_, support()));
}

TEST_F(DeepSeekHookInstallerTest, OnlyOurOwnFilesAreReplacedOrRemoved) {
  struct Case {
    const char* name;
    const char* file;  // relative to the support folder
    const char* bytes;
    DeepSeekHookInstallError::Code want;
  };
  // Each case puts a single file in the folder. The last one has the right name and marker but no
  // dsh.bundle.patch entry, which shows that the marker alone does not make a bundle ours.
  const Case cases[] = {
      {"foreign hook configuration", "codex-hooks.json", "{}", DeepSeekHookInstallError::Code::OwnedPathInUse},
      {"unrelated file in the bundle", "dsh-bundle/notes.txt", "x", DeepSeekHookInstallError::Code::InvalidBundle},
      {"manifest without patch", "dsh-bundle/package.json",
       R"({"name":"velmoran-dsh-hooks","velmoran":{"marker":"VELMORAN_DSH_HOOK_MARKER=velmoran"}})",
       DeepSeekHookInstallError::Code::InvalidBundle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the foreign codex-hooks.json of the first case would still be there and could
    // decide the code that the bundle cases get.
    std::filesystem::remove_all(support());
    write(std::string("support/") + c.file, c.bytes);
    auto installed = DeepSeekHookInstaller::install(accounts_, support(), "/opt/v");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().code, c.want);
    // Uninstall has to refuse for the same reason as install; the read after it proves that
    // neither call touched the file.
    auto removed = DeepSeekHookInstaller::uninstall(accounts_, support());
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().code, c.want);
    EXPECT_EQ(read(support() + "/" + c.file), c.bytes);
  }
  std::filesystem::remove_all(support());
  write("support/codex-hooks.json", "{}");
  EXPECT_EQ(DeepSeekHookInstaller::install(accounts_, support(), "/opt/v").error().description(),
            "A DeepSeek integration file exists without the Velmoran marker: " + configuration());
}

TEST_F(DeepSeekHookInstallerTest, LinksInPlaceOfOurFoldersAreSomebodyElses) {
  write("elsewhere/keep", "x");
  // The link's target belongs to the test's own user, so the link in place of the folder is reason
  // enough to refuse, whoever owns what it leads to.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), support().c_str()), 0);
  auto installed = DeepSeekHookInstaller::install(accounts_, support(), "/opt/v");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().code, DeepSeekHookInstallError::Code::OwnedPathInUse);
  EXPECT_FALSE(DeepSeekHookInstaller::uninstall(accounts_, support()).ok());
  EXPECT_EQ(read(path("elsewhere/keep")), "x");
}

// ~/.local linked to another user's 0777 folder: they could swap anything in it.
TEST_F(DeepSeekHookInstallerTest, ASupportPathThroughAnotherUsersFolderIsRefusedNamingWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(::mkdir(path("theirs").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so the write bits for others
  // have to be set separately.
  ASSERT_EQ(::chmod(path("theirs").c_str(), 0777), 0);
  ASSERT_EQ(::chown(path("theirs").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::symlink(path("theirs").c_str(), path(".local").c_str()), 0);
  // Of this path only .local exists, so the refusal has to come from looking at the parents,
  // before the missing folders are made.
  const std::string linked = path(".local/share/Velmoran/deepseek");
  auto installed = DeepSeekHookInstaller::install(accounts_, linked, "/opt/v");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().description(),
            "The DeepSeek hooks folder is not used, as other users could redirect it (.local 是符号链接，指向其他用户的文件夹 " +
                walkedPath("theirs") + "): " + linked);
  EXPECT_TRUE(folderNames(path("theirs")).empty());
  EXPECT_FALSE(DeepSeekHookInstaller::isPrepared(accounts_, linked));
  EXPECT_FALSE(DeepSeekHookInstaller::uninstall(accounts_, linked).ok());
}

TEST_F(DeepSeekHookInstallerTest, TheLegacyFileGoesWhenOursAndStaysWhenNot) {
  // Only the marker text matters here: the key "m" is nothing an installer file needs.
  write("support/claude-hooks.json", "{\"m\":\"VELMORAN_DSH_HOOK_MARKER=velmoran\"}");
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts_, support(), "/opt/v").ok());
  EXPECT_FALSE(exists(support() + "/claude-hooks.json"));

  write("support/claude-hooks.json", "{\"somebody\":\"else\"}");
  // A foreign file under the legacy name does not block install, unlike a foreign
  // codex-hooks.json, which is a path install has to write.
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts_, support(), "/opt/v").ok());
  auto removed = DeepSeekHookInstaller::uninstall(accounts_, support());
  ASSERT_TRUE(removed.ok());
  // The value tells whether anything was removed: true here, false for the repeated call below,
  // which still succeeds with the foreign file in place.
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read(support() + "/claude-hooks.json"), "{\"somebody\":\"else\"}");
  EXPECT_FALSE(exists(configuration()));
  EXPECT_FALSE(exists(support() + "/dsh-bundle"));
  EXPECT_TRUE(exists(support()));

  auto nothing = DeepSeekHookInstaller::uninstall(accounts_, support());
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);
}

TEST_F(DeepSeekHookInstallerTest, AnEmptyBundleFolderIsFilledAndQuotesInThePathAreDoubled) {
  const std::string quoted = path("O'Brien/support");
  ASSERT_EQ(::mkdir(path("O'Brien").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(quoted.c_str(), 0700), 0);
  // An empty bundle folder holds nobody's files, so install may fill it; with an unrelated
  // notes.txt inside it is refused.
  ASSERT_EQ(::mkdir((quoted + "/dsh-bundle").c_str(), 0700), 0);
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts_, quoted, "/opt/v").ok());
  // Inside single quotes YAML writes a quote as two, so O'Brien appears as O''Brien. The doubled
  // path is only expected text; no such folder exists.
  EXPECT_TRUE(read(quoted + "/dsh-bundle/cordis.patch.yml")->ends_with("configPath: '" + path("O''Brien/support") +
                                                                         "/codex-hooks.json'"));
  EXPECT_TRUE(DeepSeekHookInstaller::isPrepared(accounts_, quoted));
}

TEST_F(DeepSeekHookInstallerTest, APathThePatchCannotCarryIsRefusedBeforeAnythingIsWritten) {
  // The byte 0xFF cannot occur in UTF-8. The hex escape ends there because the following "u" is
  // not a hex digit; a letter from a to f would be absorbed into it.
  for (const std::string folder : {"line\nbreak", "carriage\rreturn", "tab\there", "not\xffutf8"}) {
    SCOPED_TRACE(folder);
    const std::string unreadable = path(folder) + "/support";
    auto installed = DeepSeekHookInstaller::install(accounts_, unreadable, "/opt/v");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().code, DeepSeekHookInstallError::Code::UnreadablePath);
    EXPECT_EQ(installed.error().description(),
              "The DeepSeek hooks folder path holds a line break or another character that dsh cannot read back "
              "from its patch file. Use a home folder without such characters, then retry: " + unreadable);
    // Checks the parent of the support folder, so even a folder made on the way there would fail
    // the test.
    EXPECT_FALSE(exists(path(folder)));
  }
}

TEST_F(DeepSeekHookInstallerTest, ASixthEventOrAnAsyncEntryIsNotPrepared) {
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts_, support(), "/opt/v").ok());
  const auto good = parsed(configuration());
  auto sixth = good;
  // The added event reuses the valid Stop group, so the extra event name is the only thing wrong
  // with this variant.
  sixth["hooks"]["Notification"] = good["hooks"]["Stop"];
  auto async = good;
  async["hooks"]["Stop"][0]["hooks"][0]["async"] = true;
  auto edited = read(patch()).value_or("") + "\n";
  for (const auto& variant : {sixth, async}) {
    write("support/codex-hooks.json", variant.dump());
    EXPECT_FALSE(DeepSeekHookInstaller::isPrepared(accounts_, support()));
  }
  write("support/codex-hooks.json", good.dump());
  // Writing the good content back the same way gives yes again, so the two refusals came from the
  // variants and not from the rewriting.
  EXPECT_TRUE(DeepSeekHookInstaller::isPrepared(accounts_, support()));
  write("support/dsh-bundle/cordis.patch.yml", edited);
  EXPECT_FALSE(DeepSeekHookInstaller::isPrepared(accounts_, support()));
  // The edited patch still carries the marker, so install replaces it instead of refusing it as
  // foreign.
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts_, support(), "/opt/v").ok());
  EXPECT_TRUE(DeepSeekHookInstaller::isPrepared(accounts_, support()));
}

}  // namespace
}  // namespace velmoran::connectors
