/*
 * Runs connect, disconnect and the connected probe against real files under the fixture's home,
 * then reads the disk again to compare bytes, modes, inodes and error texts. Connect deals with
 * two files, the configuration in .codex and the helper script it points to, and the refusal cases
 * check that neither is left half changed. A successful call returns an optional backup path,
 * which is empty when no existing file was overwritten. Cases that give files to another account
 * or switch user are skipped unless run as root, since chown and setuid need it.
 */
#include "connectors/codex_connector_service.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/connector_files.h"
#include "connectors/connector_test_home.h"
#include "platform/account_lookup.h"
#include "support/fake_account_lookup.h"

namespace velmoran::connectors {
namespace {

using connector_test_home::ConnectorTestHome;

// chown takes a bare number, so no account with this uid has to exist on the machine.
constexpr uid_t kOther = 4242;
// Debian's daemon account has the group of this number as its own.
constexpr gid_t kDaemonGroup = 1;

// Ends a child and waits for it, at the latest when the case ends, an
// assertion's return included.
struct Reaper {
  // Positive while there is a child to end, -1 once it has been waited for.
  pid_t pid;
  void reap() {
    // kill with 0 signals the caller's whole process group and with -1 every process it may
    // signal, so neither a failed fork nor a finished reap may get past this line.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Makes the destructor's call after an explicit reap do nothing; once waited for, the number
    // may be given to an unrelated process.
    pid = -1;
  }
  ~Reaper() { reap(); }
};

// The group cases ask the machine's real account database, so they hold only where uid 1 has gid 1
// as its primary group. A missing account gives false, and the asserts on this stop the case
// before it can pass or fail for the wrong reason.
bool daemonHoldsItsGroup() {
  const passwd* daemon = ::getpwuid(1);
  return daemon != nullptr && daemon->pw_gid == kDaemonGroup;
}

// Builds the expected JSON by hand rather than from the service's own tables, so a changed
// time-out or command there shows up as a failed comparison.
class CodexConnectorTest : public ConnectorTestHome {
 protected:
  std::string hooksFile() const { return path(".codex/hooks.json"); }
  std::string helper() const { return CodexConnectorService::helperPath(); }
  // A missing file becomes a JSON null instead of an exception, and the comparison then fails with
  // a readable message. Malformed text still throws.
  nlohmann::json hooks() const { return nlohmann::json::parse(read(hooksFile()).value_or("null")); }
  // The marker is an assignment in front of the command, so the shell sets it for that one run.
  // The path stands in plain single quotes, which is right only while the helper path has no quote
  // in it.
  std::string ownCommand() const {
    return "VELMORAN_HOOK_MARKER=velmoran '" + helper() + "' --codex-hook";
  }
  // The additional pair of braces makes "hooks" a list holding one object. nlohmann reads a braced
  // list of pairs that start with a string as an object, and other braced lists as arrays.
  nlohmann::json ownGroup(bool async, int timeout) const {
    return {{"hooks", {{{"type", "command"}, {"command", ownCommand()}, {"async", async}, {"timeout", timeout}}}}};
  }
  // Carries no marker, so connect and disconnect must both treat it as another program's.
  nlohmann::json foreignGroup() const {
    return {{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "notify-send done"}}}}};
  }
};

TEST_F(CodexConnectorTest, AFreshConnectWritesTenGroupsAndTheScriptAndASecondChangesNothing) {
  auto connected = CodexConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().description();
  EXPECT_FALSE(connected->has_value());  // there was no file to back up

  // PermissionRequest waits up to 120 and SessionEnd 3, the other events 2. Five events are async
  // and five are not, and both values are compared for every event.
  const nlohmann::json want = {{"hooks",
                                {{"SessionStart", {ownGroup(true, 2)}},
                                 {"UserPromptSubmit", {ownGroup(true, 2)}},
                                 {"PreToolUse", {ownGroup(false, 2)}},
                                 {"PostToolUse", {ownGroup(true, 2)}},
                                 {"PermissionRequest", {ownGroup(false, 120)}},
                                 {"Stop", {ownGroup(false, 2)}},
                                 {"SubagentStart", {ownGroup(true, 2)}},
                                 {"SubagentStop", {ownGroup(false, 2)}},
                                 {"SessionEnd", {ownGroup(false, 3)}},
                                 {"Interrupt", {ownGroup(true, 2)}}}}};
  // Compares parsed values, so key order and white space in the file do not matter.
  EXPECT_EQ(hooks(), want);
  EXPECT_EQ(modeOf(hooksFile()), 0600u);
  // The script exports the marker again and then uses exec, so the application takes the shell's
  // place and its exit status is the hook's.
  EXPECT_EQ(read(helper()),
            "#!/bin/sh\nexport VELMORAN_HOOK_MARKER=velmoran\nexec '/opt/Velmoran/velmoran' --codex-hook\n");
  EXPECT_EQ(modeOf(helper()), 0700u);
  EXPECT_EQ(modeOf(path(".local/share/Velmoran/bin")), 0700u);
  EXPECT_TRUE(CodexConnectorService::isConnected());

  const auto before = read(hooksFile());
  // The inode is noted because equal bytes alone would not show that the file was left alone: a
  // file put in place by rename has the same bytes but a new inode.
  struct stat first{};
  ::stat(hooksFile().c_str(), &first);
  auto again = CodexConnectorService::connect(executable_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  struct stat second{};
  ::stat(hooksFile().c_str(), &second);
  EXPECT_EQ(read(hooksFile()), before);
  EXPECT_EQ(first.st_ino, second.st_ino);  // not even rewritten
  EXPECT_EQ(backupCount(path(".codex")), 0);
}

TEST_F(CodexConnectorTest, OtherProgramsEntriesAndMembersSurviveConnectAndDisconnect) {
  // Tests where the marker's value ends. The entry with 'old' is ours although its path differs
  // from today's helper, while velmoranX merely begins with our value and has to stay.
  const nlohmann::json user = {
      {"theme", "dark"},
      {"hooks",
       {{"Stop", {foreignGroup()}},
        {"CustomEvent", "left as it is"},
        // A group shared by one of ours and somebody else's keeps theirs only.
        {"PreToolUse",
         {{{"hooks",
            {{{"type", "command"}, {"command", "VELMORAN_HOOK_MARKER=velmoran 'old' --codex-hook"}},
             {{"type", "command"}, {"command", "VELMORAN_HOOK_MARKER=velmoranX not ours"}}}}}}}}}};
  // Kept as text because the backup is compared byte for byte, while the rewritten file is
  // compared as parsed JSON.
  const std::string original = user.dump(4) + "\n";
  // Differs from the 0600 a new file gets, so the mode checks below show that the existing mode
  // carries over to both the rewritten file and the backup.
  write(".codex/hooks.json", original, 0644);

  auto connected = CodexConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().description();
  ASSERT_TRUE(connected->has_value());
  // The first star opens the result, the second the optional path inside it.
  EXPECT_EQ(read(**connected), original);  // the backup is the file as it was
  EXPECT_EQ(modeOf(**connected), 0644u);
  EXPECT_EQ(modeOf(hooksFile()), 0644u);
  const std::string backupName = (*connected)->substr((*connected)->find_last_of('/') + 1);
  EXPECT_TRUE(backupName.starts_with("hooks.json.20")) << backupName;
  EXPECT_TRUE(backupName.ends_with(".bak"));
  // The sample name has nothing between its time and .bak, where a real name has 36 more
  // characters. The sample is 36 long itself, so the name must be 72.
  EXPECT_EQ(backupName.size(), std::string("hooks.json.2026-12-13T19-11-46Z..bak").size() + 36);

  const auto after = hooks();
  EXPECT_EQ(after["theme"], "dark");
  EXPECT_EQ(after["hooks"]["CustomEvent"], "left as it is");
  // Our group goes behind the user's, whose place in the list does not change.
  EXPECT_EQ(after["hooks"]["Stop"], nlohmann::json::array({foreignGroup(), ownGroup(false, 2)}));
  const nlohmann::json keptOfShared = {
      {"hooks", {{{"type", "command"}, {"command", "VELMORAN_HOOK_MARKER=velmoranX not ours"}}}}};
  // The old entry of ours is taken out of the shared group, the group stays for the other entry,
  // and a new group of ours follows it.
  EXPECT_EQ(after["hooks"]["PreToolUse"], nlohmann::json::array({keptOfShared, ownGroup(false, 2)}));

  auto disconnected = CodexConnectorService::disconnect();
  ASSERT_TRUE(disconnected.ok()) << disconnected.error().description();
  EXPECT_TRUE(disconnected->has_value());
  const auto restored = hooks();
  EXPECT_EQ(restored["hooks"]["Stop"], nlohmann::json::array({foreignGroup()}));
  EXPECT_EQ(restored["hooks"]["PreToolUse"], nlohmann::json::array({keptOfShared}));
  // Connect had made it eleven: our ten events and CustomEvent. The eight events that held nothing
  // but our group are removed by name and do not stay behind as empty lists.
  EXPECT_EQ(restored["hooks"].size(), 3u);  // Stop, PreToolUse, CustomEvent
  EXPECT_FALSE(exists(helper()));
  EXPECT_FALSE(CodexConnectorService::isConnected());

  auto nothingLeft = CodexConnectorService::disconnect();
  ASSERT_TRUE(nothingLeft.ok());
  EXPECT_FALSE(nothingLeft->has_value());
  // One from the connect and one from the first disconnect; the second disconnect found nothing to
  // remove and made none.
  EXPECT_EQ(backupCount(path(".codex")), 2);
}

TEST_F(CodexConnectorTest, DisconnectOfOnlyOurEntriesLeavesAnEmptyHooksObject) {
  ASSERT_TRUE(CodexConnectorService::connect(executable_).ok());
  ASSERT_TRUE(CodexConnectorService::disconnect().ok());
  // The file stays even though connect created it, and so does the "hooks" key.
  EXPECT_EQ(hooks(), nlohmann::json({{"hooks", nlohmann::json::object()}}));
}

TEST_F(CodexConnectorTest, RefusedConfigurationsChangeNothingAndRollTheScriptBack) {
  struct Case {
    const char* name;
    std::string fileBytes;
    std::string wantText;
  };
  // The first case has two wrong events and expects the error to name PermissionRequest, so the
  // one reported is fixed. In the last, the text is 11 characters long, so the fault is placed at
  // column 12, just past its end.
  const Case cases[] = {
      {"event of the wrong type", R"({"hooks":{"PermissionRequest":"x","Interrupt":{}}})",
       "Codex hooks.json has an invalid PermissionRequest hook section."},
      {"event list holding a non-object", R"({"hooks":{"Stop":[1]}})",
       "Codex hooks.json has an invalid Stop hook section."},
      {"hooks null", R"({"hooks":null})", "Codex hooks.json has an invalid root hook section."},
      {"hooks a list", R"({"hooks":[]})", "Codex hooks.json has an invalid root hook section."},
      {"root not an object", R"([1,2])", "Codex hooks.json is not valid JSON."},
      {"syntax error", R"({"hooks": {)", "Codex hooks.json 不是有效的 JSON：第 1 行第 12 列，内容在 JSON 结束前中断。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rolling back means two different things: with no script before, it must be gone again, and
    // with an older one, that one's bytes must be back.
    for (const bool scriptExisted : {false, true}) {
      // Contains the marker, so the helper path counts as ours and the refusal comes from the
      // configuration alone.
      const std::string oldScript = "#!/bin/sh\n# VELMORAN_HOOK_MARKER=velmoran from an older build\n";
      if (scriptExisted) {
        write(".local/share/Velmoran/bin/velmoran-hook", oldScript, 0700);
      } else {
        ::unlink(helper().c_str());
      }
      write(".codex/hooks.json", c.fileBytes, 0600);
      auto connected = CodexConnectorService::connect(executable_);
      ASSERT_FALSE(connected.ok());
      EXPECT_EQ(connected.error().description(), c.wantText);
      EXPECT_EQ(read(hooksFile()), c.fileBytes);
      // An empty optional stands for a file that does not exist, so one comparison covers both
      // outcomes.
      EXPECT_EQ(read(helper()), scriptExisted ? std::optional<std::string>(oldScript) : std::nullopt);
      EXPECT_EQ(backupCount(path(".codex")), 0);
      EXPECT_FALSE(CodexConnectorService::isConnected());
    }
  }
}

TEST_F(CodexConnectorTest, AHugeConfigurationIsRefusedUnread) {
  // Valid JSON apart from its size of just over 17 MiB, so nothing else can be the reason for the
  // refusal.
  const std::string huge = "{\"pad\":\"" + std::string(17 * 1024 * 1024, 'x') + "\"}";
  write(".codex/hooks.json", huge);
  auto connected = CodexConnectorService::connect(executable_);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().description(), "文件过大");
  // Compares sizes only, so a failure prints two numbers instead of megabytes of padding.
  EXPECT_EQ(read(hooksFile())->size(), huge.size());
  EXPECT_FALSE(exists(helper()));
}

TEST_F(CodexConnectorTest, UninstallOfAMalformedHooksMemberWritesNothing) {
  // Connect refuses the first two of these as an invalid root section. For an uninstall they
  // simply hold nothing of ours, which is a success without a backup.
  for (const std::string bytes : {R"({"hooks":null})", R"({"hooks":[]})", R"({"other":1})"}) {
    SCOPED_TRACE(bytes);
    write(".codex/hooks.json", bytes);
    // A fresh lookup for each call, as this calls the installer directly and not through the
    // service.
    AccountLookup::Operation accounts;
    auto removed = CodexHookInstaller::uninstall(accounts);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(removed->has_value());
    EXPECT_EQ(read(hooksFile()), bytes);
  }
  write(".codex/hooks.json", "{not json");
  auto broken = CodexConnectorService::disconnect();  // refused before anything is taken out
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, ConnectorError::Code::InvalidJson);
}

TEST_F(CodexConnectorTest, LinksAndFoldersInPlaceOfTheConfigurationAreRefusedNeverFollowed) {
  // The target is a valid configuration, so the link itself is the only ground for refusing it.
  write("elsewhere/hooks.json", R"({"hooks":{}})");
  const std::string target = path("elsewhere/hooks.json");
  const auto targetBytes = read(target);

  ASSERT_EQ(::mkdir(path(".codex").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), hooksFile().c_str()), 0);
  auto throughFileLink = CodexConnectorService::connect(executable_);
  ASSERT_FALSE(throughFileLink.ok());
  EXPECT_EQ(throughFileLink.error().description(), "Codex hooks.json 无法使用：hooks.json 是符号链接。");
  EXPECT_EQ(read(target), targetBytes);
  EXPECT_FALSE(exists(helper()));
  ::unlink(hooksFile().c_str());

  ASSERT_EQ(::mkdir(hooksFile().c_str(), 0700), 0);
  auto folder = CodexConnectorService::connect(executable_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().description(), "Codex hooks.json 无法使用：hooks.json 是文件夹。");
}

// A dotfile manager's layout: ~/.codex is a link into the user's own folder.
TEST_F(CodexConnectorTest, ALinkedFolderOfTheUsersIsWrittenThroughAndStaysALink) {
  // Both folders belong to the running user and are closed to others, which is what sets this
  // accepted link apart from the refused ones in the next case.
  ASSERT_EQ(::mkdir(path("dotfiles").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("dotfiles/codex").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("dotfiles/codex").c_str(), path(".codex").c_str()), 0);
  auto connected = CodexConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().detail();
  EXPECT_TRUE(CodexConnectorService::isConnected());
  const auto written = read(path("dotfiles/codex/hooks.json"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(nlohmann::json::parse(*written)["hooks"].size(), CodexHookInstaller::kEventNames.size());
  struct stat st{};
  // lstat looks at the link itself. With stat the check would see the folder behind it and could
  // not tell whether the link had been replaced by a real folder.
  ASSERT_EQ(::lstat(path(".codex").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // No backup, since there was no earlier file, and no temporary file left beside the new one.
  EXPECT_EQ(folderNames(path("dotfiles/codex")), std::vector<std::string>{"hooks.json"});

  auto disconnected = CodexConnectorService::disconnect();
  ASSERT_TRUE(disconnected.ok()) << disconnected.error().detail();
  EXPECT_TRUE(disconnected->has_value());
  EXPECT_FALSE(CodexConnectorService::isConnected());
  ASSERT_EQ(::lstat(path(".codex").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(CodexConnectorTest, AFolderLinkThatOthersCouldRedirectIsRefusedNamingWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made 0700 under the home, in order
    std::string target;                // what ~/.codex links to
    std::function<void()> arrange;
    const char* wantReason;  // "%" stands for the home's walked path
  };
  // Each entry spoils one thing in an otherwise acceptable layout, so the reason in the message
  // can be pinned to it. Modes such as 0777 are set with chmod because the umask would trim them
  // in mkdir.
  const Case cases[] = {
      {"target of another user", {"theirs"}, "theirs",
       [&] { ASSERT_EQ(::chown(path("theirs").c_str(), kOther, kOther), 0); }, ".codex 是符号链接，指向其他用户的文件夹 %/theirs"},
      {"target in a shared sticky folder", {"shared", "shared/codex"}, "shared/codex",
       [&] { ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0); },
       ".codex 是符号链接，指向共享粘滞文件夹 %/shared 中的文件夹"},
      {"target under a folder of another user", {"others", "others/codex"}, "others/codex",
       [&] { ASSERT_EQ(::chown(path("others").c_str(), kOther, kOther), 0); },
       ".codex 是符号链接，指向的文件夹位于其他用户可改动的文件夹 %/others 中"},
      {"target under a world-writable folder", {"open", "open/codex"}, "open/codex",
       [&] { ASSERT_EQ(::chmod(path("open").c_str(), 0777), 0); },
       ".codex 是符号链接，指向的文件夹位于其他用户可改动的文件夹 %/open 中"},
      {"link of another user", {"mine"}, "mine",
       [&] { ASSERT_EQ(::lchown(path(".codex").c_str(), kOther, kOther), 0); }, "%/.codex 是其他用户的符号链接"},
      {"link leading nowhere", {}, "nowhere", [] {}, ".codex 是指向不存在位置的符号链接"},
      {"link to a file", {}, "file-target", [&] { write("file-target", "{}"); }, ".codex 是符号链接，指向的不是文件夹"},
      {"a link of another user in the middle", {"middle", "middle/codex"}, "middle-link",
       [&] {
         // Makes a chain: .codex leads to middle-link, which leads to middle/codex. Both ends are
         // the user's own, so a check of the first link and the final folder alone would accept
         // it.
         ASSERT_EQ(::symlink(path("middle/codex").c_str(), path("middle-link").c_str()), 0);
         // lchown changes the link's owner; chown would follow it and change the folder.
         ASSERT_EQ(::lchown(path("middle-link").c_str(), kOther, kOther), 0);
       },
       ".codex 是符号链接，指向其他用户的符号链接 %/middle-link"},
      {"target others can write", {"wide"}, "wide", [&] { ASSERT_EQ(::chmod(path("wide").c_str(), 0777), 0); },
       ".codex 是符号链接，指向其他用户可写入的文件夹 %/wide"},
      // Root's folder, writable by a group that holds the daemon account.
      {"target under a folder another user's group can write", {"grp", "grp/codex"}, "grp/codex",
       [&] {
         ASSERT_EQ(::chown(path("grp").c_str(), 0, kDaemonGroup), 0);
         ASSERT_EQ(::chmod(path("grp").c_str(), 0775), 0);
       },
       ".codex 是符号链接，指向的文件夹位于其他用户可经由用户组改动的文件夹 %/grp 中"},
  };
  // Needed by the last entry, whose refusal depends on the group having the daemon account in it.
  ASSERT_TRUE(daemonHoldsItsGroup());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parents come first in each list, as mkdir makes one level only.
    for (const auto& folder : c.folders) ASSERT_EQ(::mkdir(path(folder).c_str(), 0700), 0);
    ::unlink(path(".codex").c_str());
    // The link has to exist before arrange runs, because one entry changes the owner of the link
    // itself.
    ASSERT_EQ(::symlink(path(c.target).c_str(), path(".codex").c_str()), 0);
    c.arrange();
    auto connected = CodexConnectorService::connect(executable_);
    ASSERT_FALSE(connected.ok());
    std::string want = c.wantReason;
    // For example, "%/theirs" becomes the walked home path followed by "/theirs". Reasons without
    // a path have no "%" and are used as they are.
    if (const auto at = want.find('%'); at != std::string::npos) want.replace(at, 1, walkedPath(""));
    EXPECT_EQ(connected.error().description(), "Codex hooks.json 无法使用：" + want + "。");
    auto disconnected = CodexConnectorService::disconnect();
    ASSERT_FALSE(disconnected.ok());
    // Both requests refuse with the same words, so neither gets further along the link than the
    // other.
    EXPECT_EQ(disconnected.error().description(), connected.error().description());
    EXPECT_FALSE(CodexConnectorService::isConnected());
    EXPECT_FALSE(exists(helper()));
    // The entries without folders lead to nothing or to a file, so there is no folder to list. In
    // the others the target must have received nothing, not even a temporary file.
    if (!c.folders.empty()) {
      EXPECT_TRUE(folderNames(path(c.target)).empty());
    }
    struct stat st{};
    ASSERT_EQ(::lstat(path(".codex").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// A home writable by a shared group: whether the group holds another user
// takes a listing of the accounts, done once per request however many
// folders the request walks.
TEST_F(CodexConnectorTest, EachRequestListsTheAccountsAtMostOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to a group needs root";
  constexpr gid_t kShared = 4343;  // only the fake knows it
  // Group write on the home itself puts the question of who is in the group on the path to both
  // the configuration and the helper.
  ASSERT_EQ(::chown(home_.path().c_str(), 0, kShared), 0);
  ASSERT_EQ(::chmod(home_.path().c_str(), 0775), 0);
  testing::FakeAccountLookup accounts;
  // Neither account has the shared group as its primary one, and the group's own member list below
  // is empty. The right answer is therefore that nobody else is in it, which only a look through
  // all accounts can establish.
  accounts.accountList = {{0, 0, "root"}, {kOther, kOther, "other"}};
  accounts.groups[0] = {"root", {}};
  accounts.groups[kShared] = {"staff", {}};
  const AccountLookup::SystemForTesting fake(accounts);
  struct Request {
    const char* name;
    std::function<bool()> run;
  };
  // The order matters: the probe expects the state connect left, and disconnect needs something to
  // remove.
  const Request requests[] = {
      {"connect", [&] { return CodexConnectorService::connect(executable_).ok(); }},
      {"probe", [] { return CodexConnectorService::isConnected(); }},
      {"disconnect", [] { return CodexConnectorService::disconnect().ok(); }},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.name);
    // Counts per request, so exactly 1 shows both that the walked folders share one listing and
    // that a request does not reuse the answer of the one before.
    const int before = accounts.listings;
    EXPECT_TRUE(request.run());
    EXPECT_EQ(accounts.listings - before, 1);
  }

  // A listing cut short by its bound says so; it never blames another user.
  accounts.listingCutShort = true;
  // With the list incomplete the group cannot be shown to be empty of others, so the request is
  // refused. The message names the helper folder, which means that folder is checked before the
  // configuration, and it offers the command that settles the question.
  auto refused = CodexConnectorService::connect(executable_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description(),
            "本地 Codex helper 文件夹无法使用：无法核实 " + walkedPath("") + " 的用户组中是否有其他用户，可运行 chmod g-w " +
                walkedPath("") + " 去掉用户组的写入权限。");
}

// Another user swaps the folder ~/.codex leads to for their own 0777
// folder, as fast as they can, while the user connects again and again.
TEST_F(CodexConnectorTest, AFolderSwappedInALoopNeverReceivesOurFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a second user needs root";
  ASSERT_TRUE(daemonHoldsItsGroup());
  struct Case {
    const char* name;
    gid_t group;      // of "grp", which holds the folder
    uid_t swapper;    // who swaps
    bool refused;     // every connect is refused before anything is read
  };
  // The first case is decided by permissions before anything is written. In the second the owner
  // and mode pass, so only holding on to the folder already walked to keeps our files out of the
  // other one.
  const Case cases[] = {
      // The daemon account's group may write "grp": so may whoever is in it.
      {"another user in a group that may change the folder above", kDaemonGroup, kOther, true},
      // Only the user may: the swap lands after the check, and the folder
      // walked to is the one written, never the one swapped in.
      {"a swap the checks cannot see", 0, 0, false},
  };
  // The other user passes through the home, as through any other.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0711), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the index, giving grp-0 and grp-1, so the second
    // case does not meet the folders the first one left.
    const std::string grp = path(std::string("grp-") + std::to_string(&c - cases));
    ASSERT_EQ(::mkdir(grp.c_str(), 0775), 0);
    // Repeated after mkdir because the umask usually removes the group's write bit, without which
    // the first case's swapper could not rename anything here.
    ASSERT_EQ(::chmod(grp.c_str(), 0775), 0);
    ASSERT_EQ(::chown(grp.c_str(), 0, c.group), 0);
    ASSERT_EQ(::mkdir((grp + "/codex").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((grp + "/theirs").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((grp + "/theirs").c_str(), 0777), 0);
    ASSERT_EQ(::chown((grp + "/theirs").c_str(), kOther, kOther), 0);
    ::unlink(path(".codex").c_str());
    ASSERT_EQ(::symlink((grp + "/codex").c_str(), path(".codex").c_str()), 0);

    // The child sends one byte once it has changed user and opened the folder, so the attempts do
    // not start while it is still setting up.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit only. Returning from here would run the rest of the tests a second
    // time in a copy of the process.
    if (child == 0) {
      // Ends with the test process, however that ends.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(2);
      // Groups go first and the user last: after setuid to an ordinary user the process may no
      // longer change its groups. In the second case both numbers are 0 and it stays root.
      const gid_t groups[] = {c.group};
      if (::setgroups(1, groups) != 0 || ::setgid(c.group) != 0 || ::setuid(c.swapper) != 0) ::_exit(2);
      // Renaming relative to an open folder keeps the loop short. RENAME_EXCHANGE swaps the two
      // names in one step, so both exist at every moment and no connect fails merely because one
      // is missing.
      const int folder = ::open(grp.c_str(), O_PATH | O_DIRECTORY);
      if (folder < 0 || ::write(ready[1], "r", 1) != 1) ::_exit(3);
      while (true) ::renameat2(folder, "codex", folder, "theirs", RENAME_EXCHANGE);
    }
    // Held from here on, because the child loops forever and a failed assert below returns at
    // once.
    Reaper swapper{child};
    ::close(ready[1]);
    char signal = 0;
    // The parent has closed its writing end, so if the child ends early the read returns 0 and the
    // assert fails instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    ::close(ready[0]);
    // Counts successful disconnects as well as connects.
    int connected = 0;
    int refused = 0;
    // Connecting and disconnecting in turn, so that every one of them writes.
    for (int attempt = 0; attempt < 400; ++attempt) {
      auto done = attempt % 2 == 0 ? CodexConnectorService::connect(executable_) : CodexConnectorService::disconnect();
      if (done.ok()) {
        // A failure that does not mention other users raises neither count, so the 400 expected
        // below also shows that every refusal gave this reason.
        ++connected;
      } else if (done.error().description().find("其他用户") != std::string::npos) {
        ++refused;
      }
    }
    // The names must stop moving before the folders are inspected, or stat and the listing could
    // see different ones.
    swapper.reap();

    if (c.refused) {
      EXPECT_EQ(refused, 400);
    }
    // Whichever name their folder has now, nothing of ours is in it.
    for (const std::string name : {"codex", "theirs"}) {
      struct stat st{};
      ASSERT_EQ(::stat((grp + "/" + name).c_str(), &st), 0);
      const auto names = folderNames(grp + "/" + name);
      // The owner tells which folder this is, since an odd number of swaps leaves the two names
      // exchanged.
      if (st.st_uid == kOther) {
        EXPECT_TRUE(names.empty()) << names.size() << " files in their folder";
      }
      for (const auto& file : names) {
        // Applies to both folders: an attempt interrupted by a swap must clean up its temporary
        // file wherever it was made.
        EXPECT_EQ(file.find("tmp-"), std::string::npos) << file;
      }
    }
    // How many attempts succeed in the second case depends on timing, so the numbers are printed
    // and not asserted.
    std::cout << c.name << ": " << connected << " connected, " << refused << " refused\n";
  }
}

TEST_F(CodexConnectorTest, TheHelperPathAndTheExecutableAreCheckedBeforeAnythingIsWritten) {
  auto noExecutable = CodexConnectorService::connect(std::nullopt);
  ASSERT_FALSE(noExecutable.ok());
  EXPECT_EQ(noExecutable.error().description(), "The application executable is unavailable.");
  // Not even the folder is made, so the executable is checked before the first write.
  EXPECT_FALSE(exists(path(".codex")));

  // Has no marker, which is what makes it somebody else's; being an executable script at the right
  // path is not enough.
  write(".local/share/Velmoran/bin/velmoran-hook", "#!/bin/sh\necho someone else's\n", 0755);
  auto inUse = CodexConnectorService::connect(executable_);
  ASSERT_FALSE(inUse.ok());
  EXPECT_EQ(inUse.error().description(),
            "The local Codex helper path already contains a file not created by this app.");
  EXPECT_FALSE(exists(hooksFile()));

  // A link at the helper path is not ours either, whatever it points at.
  ::unlink(helper().c_str());
  // The target carries the marker and would pass as our script, so the refusal can come only from
  // the link.
  write("mine", "#!/bin/sh\nexport VELMORAN_HOOK_MARKER=velmoran\n", 0700);
  ASSERT_EQ(::symlink(path("mine").c_str(), helper().c_str()), 0);
  auto link = CodexConnectorService::connect(executable_);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().code, ConnectorError::Code::HelperPathInUse);
}

TEST_F(CodexConnectorTest, DisconnectCleansTheConfigurationAndLeavesSomebodyElsesHelperFile) {
  ASSERT_TRUE(CodexConnectorService::connect(executable_).ok());
  write(".local/share/Velmoran/bin/velmoran-hook", "#!/bin/sh\necho replaced by the user\n", 0700);
  auto removed = CodexConnectorService::disconnect();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->has_value());
  EXPECT_EQ(read(helper()), "#!/bin/sh\necho replaced by the user\n");
  AccountLookup::Operation accounts;
  // The service's own probe also looks at the script, so its answer would not show that the
  // entries themselves are gone.
  EXPECT_FALSE(CodexHookInstaller::isInstalled(accounts));
}

TEST_F(CodexConnectorTest, TheProbeAsksForAnExecutableScriptAndEveryEvent) {
  ASSERT_TRUE(CodexConnectorService::connect(executable_).ok());
  ASSERT_TRUE(CodexConnectorService::isConnected());

  // Leaves the entries and the script's bytes intact, so the missing execute permission alone
  // turns the probe to false.
  ASSERT_EQ(::chmod(helper().c_str(), 0600), 0);
  EXPECT_FALSE(CodexConnectorService::isConnected());
  // Connecting again is the repair: it brings the mode back to 0700 although the contents were
  // already right.
  ASSERT_TRUE(CodexConnectorService::connect(executable_).ok());
  EXPECT_EQ(modeOf(helper()), 0700u);
  EXPECT_TRUE(CodexConnectorService::isConnected());

  // An edited time-out still counts; the next connect puts the table back.
  auto edited = hooks();
  edited["hooks"]["Stop"][0]["hooks"][0]["timeout"] = 30;
  write(".codex/hooks.json", edited.dump());
  EXPECT_TRUE(CodexConnectorService::isConnected());
  auto rewritten = CodexConnectorService::connect(executable_);
  ASSERT_TRUE(rewritten.ok());
  // The time-out differed from the table, so the file was rewritten and the edited one kept as a
  // backup.
  EXPECT_TRUE(rewritten->has_value());
  EXPECT_EQ(hooks()["hooks"]["Stop"][0], ownGroup(false, 2));

  auto missing = hooks();
  // Nine of the ten events remain, which must not count as connected.
  missing["hooks"].erase("Interrupt");
  write(".codex/hooks.json", missing.dump());
  EXPECT_FALSE(CodexConnectorService::isConnected());
}

TEST_F(CodexConnectorTest, PathsWithQuotesReachTheShellWhole) {
  // An executable in a folder with quotes that records how it was run.
  const std::string executable = path("O'Brien's apps/velmoran");
  // Records the marker and its arguments, so the last check covers the whole chain from hook
  // command through helper script to executable.
  write("O'Brien's apps/velmoran", "#!/bin/sh\necho \"$VELMORAN_HOOK_MARKER $*\" > \"$HOME/ran\"\n", 0700);
  auto connected = CodexConnectorService::connect(executable);
  ASSERT_TRUE(connected.ok()) << connected.error().description();
  // A single quote cannot be escaped inside single quotes, so each one becomes '\'': close, an
  // escaped quote, open again. The two in O'Brien's give O'\''Brien'\''s.
  EXPECT_EQ(read(helper()), "#!/bin/sh\nexport VELMORAN_HOOK_MARKER=velmoran\nexec '" + home_.path() +
                                "/O'\\''Brien'\\''s apps/velmoran' --codex-hook\n");

  // The hook command, run by a shell as the agent runs it, reaches the executable.
  const std::string command = hooks()["hooks"]["Stop"][0]["hooks"][0]["command"];
  // system hands the text to sh, and 0 means that the shell and everything it ran succeeded.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read(path("ran")), "velmoran --codex-hook\n");
}


// A configuration nested `levels` deep under the "Stop" event.
std::string nestedConfiguration(int levels) {
  // The root object, "hooks", the "Stop" list and the group add four levels of their own. So 252
  // gives 256 in all, the deepest that is accepted, and 257 gives 261.
  return R"({"hooks":{"Stop":[{"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}]}}";
}

TEST_F(CodexConnectorTest, AnEditMadeWhileTheFileIsRewrittenIsKeptAndTheChangeMadeOnTopOfIt) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    bool connect;                       // else disconnect after a connect
    std::string edit;                   // what another program writes in the window
  };
  const Case cases[] = {
      {"connect", R"({"apiKey":"old"})", true, R"({"apiKey":"rotated"})"},
      {"connect to a new file", std::nullopt, true, R"({"apiKey":"created"})"},
      {"disconnect", R"({"apiKey":"old"})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(hooksFile().c_str());
    if (c.before) write(".codex/hooks.json", *c.before);
    std::string edit = c.edit;
    // The edit for a disconnect has to contain our hooks, whose command depends on the home's
    // path, so it is built from a real connect and not written into the table.
    if (!c.connect) {
      ASSERT_TRUE(CodexConnectorService::connect(executable_).ok());
      auto rotated = hooks();
      rotated["apiKey"] = "rotated";
      edit = rotated.dump();
    }
    // Taken after the preparing connect, which may have made a backup of its own.
    const int backupsBefore = backupCount(path(".codex"));
    int windows = 0;
    const ConnectorFiles::ReplaceWindowForTesting window([&](const std::string& file) {
      // Only the first window changes the file. That attempt is dropped and the merge starts again
      // from the edited file, and the second window finds nothing new, which gives the 2 expected
      // below.
      if (windows++ == 0) write(".codex/hooks.json", edit);
      EXPECT_EQ(file, hooksFile());
    });
    auto done = c.connect ? CodexConnectorService::connect(executable_) : CodexConnectorService::disconnect();
    ASSERT_TRUE(done.ok()) << done.error().detail();
    EXPECT_EQ(windows, 2);
    EXPECT_EQ(hooks()["apiKey"], nlohmann::json::parse(edit)["apiKey"]);
    // Shows that the requested change was still made, and not given up in favour of the edit.
    EXPECT_EQ(CodexConnectorService::isConnected(), c.connect);
    // The one backup holds what was overwritten: the edit.
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ(read(**done), edit);
    EXPECT_EQ(backupCount(path(".codex")), backupsBefore + 1);
  }
}

TEST_F(CodexConnectorTest, AFileThatKeepsChangingIsLeftAsTheOtherProgramWroteIt) {
  write(".codex/hooks.json", R"({"apiKey":"v0"})");
  int windows = 0;
  // Writes a new value in every window: v1, v2, v3. No attempt ever finds the file as it read it,
  // and after the third the request gives up.
  const ConnectorFiles::ReplaceWindowForTesting window([&](const std::string&) {
    write(".codex/hooks.json", R"({"apiKey":"v)" + std::to_string(++windows) + "\"}");
  });
  auto connected = CodexConnectorService::connect(executable_);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().code, ConnectorError::Code::ConfigurationChanged);
  EXPECT_EQ(connected.error().description(),
            "Codex hooks.json kept changing while it was being updated; nothing was changed. Try again.");
  EXPECT_EQ(windows, 3);
  // The value from the last window, so the final attempt did not overwrite it either.
  EXPECT_EQ(read(hooksFile()), R"({"apiKey":"v3"})");
  EXPECT_EQ(backupCount(path(".codex")), 0);
  // Temporary files of all three attempts are gone as well.
  EXPECT_TRUE(folderNames(path(".codex")) == std::vector<std::string>{"hooks.json"});
  EXPECT_FALSE(exists(helper()));
}

TEST_F(CodexConnectorTest, DeeplyNestedConfigurationsAreRefusedBeforeAnyCopy) {
  // 100,000 levels: a copy recursing once per level overflows the stack.
  for (const int levels : {257, 100'000}) {
    SCOPED_TRACE(levels);
    const std::string deep = nestedConfiguration(levels);
    write(".codex/hooks.json", deep);
    // Disconnect reads the same file and must stop at the same limit.
    for (const bool connect : {true, false}) {
      onSmallStack([&] {
        auto done = connect ? CodexConnectorService::connect(executable_) : CodexConnectorService::disconnect();
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().description(), "Codex hooks.json 不是有效的 JSON：嵌套超过 256 层。");
      });
      EXPECT_EQ(read(hooksFile()), deep);
    }
    // The probe has no error to return, so a file it cannot accept has to come out as not
    // connected.
    EXPECT_FALSE(CodexConnectorService::isConnected());
  }
  // The deepest accepted configuration is merged as any other.
  write(".codex/hooks.json", nestedConfiguration(256 - 4));
  auto connected = CodexConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().detail();
  EXPECT_TRUE(CodexConnectorService::isConnected());
}

TEST_F(CodexConnectorTest, EachRefusedConfigurationNamesItsOwnCause) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* wantReason;
    const char* wantCause;  // in the detail, for the log
  };
  // The FIFO has no writer, so opening it for reading in the ordinary blocking way would hang the
  // test instead of failing it.
  const Case cases[] = {
      {"symbolic link",
       [&] {
         write("elsewhere.json", "{}");
         ASSERT_EQ(::symlink(path("elsewhere.json").c_str(), hooksFile().c_str()), 0);
       },
       "无法使用：hooks.json 是符号链接", "is a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(hooksFile().c_str(), 0600), 0); },
       "无法使用：hooks.json 不是普通文件（是 FIFO、套接字或设备）", "FIFO"},
      {"too deep", [&] { write(".codex/hooks.json", nestedConfiguration(300)); }, "不是有效的 JSON：嵌套超过 256 层",
       "hooks.json"},
      {"hard link",
       [&] {
         write(".codex/hooks.json", "{}");
         // A second name for the same inode raises the link count to 2. Replacing the file by
         // rename would leave the other name with the old contents.
         ASSERT_EQ(::link(hooksFile().c_str(), path("hooks-copy.json").c_str()), 0);
       },
       "无法使用：hooks.json 有 2 个硬链接", "has 2 hard links"},
      {"home not UTF-8",
       [&] {
         // In UTF-8 the byte e9 opens a sequence of three, and here the name ends after it.
         const std::string home = path("caf\xe9");
         ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
         ::setenv("HOME", home.c_str(), 1);
       },
       "无法使用：helper 路径不是有效的 UTF-8 文本", "helper path, which is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::mkdir(path(".codex").c_str(), 0700);
    ::unlink(hooksFile().c_str());
    // Runs after HOME is restored and the old file removed, so an entry does not inherit the
    // previous one's arrangement.
    c.arrange();
    // The configuration is named explicitly, while the helper's path follows HOME, which the last
    // entry changes.
    auto connected = CodexConnectorService::connect(executable_, hooksFile());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().description(), "Codex hooks.json " + std::string(c.wantReason) + "。");
    EXPECT_NE(connected.error().detail().find(c.wantCause), std::string::npos) << connected.error().detail();
    EXPECT_FALSE(exists(helper()));
    ::unlink(path("hooks-copy.json").c_str());
  }
}

// The parser's own message quotes the text around the fault: here the
// user's token. Only the place and the kind of fault may leave.
TEST_F(CodexConnectorTest, ASyntaxErrorIsReportedByItsPlaceNeverByTheFilesBytes) {
  // The string contains a raw line break, which JSON does not allow. It stands after 77 characters
  // on the third line, hence column 78 in the message.
  const std::string broken =
      "{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"ntfy --token=S3cretPw\n\"}]}]\n  }\n}\n";
  write(".codex/hooks.json", broken);
  for (const bool connect : {true, false}) {
    auto failed = connect ? CodexConnectorService::connect(executable_) : CodexConnectorService::disconnect();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, ConnectorError::Code::InvalidJson);
    EXPECT_EQ(failed.error().description(), "Codex hooks.json 不是有效的 JSON：第 3 行第 78 列，语法错误。");
    // The detail is meant for the log, so it must be as free of the file's text as the description
    // shown to the user.
    for (const std::string& text : {failed.error().description(), failed.error().detail()}) {
      for (const char* secret : {"S3cret", "ntfy", "token", "command"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  EXPECT_EQ(read(hooksFile()), broken);
}

}  // namespace
}  // namespace velmoran::connectors
