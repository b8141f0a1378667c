/*
 * Drives DeepSeek connect and disconnect end to end, with a shell script in place of dsh and the
 * test's own folder as HOME. Each test sets up some of three inputs (environment variables, the
 * script's mode file, the web profile's package.json), calls the static service functions, and
 * then checks the script's log, the files left behind and carrierState(). The service functions
 * take no home argument, so HOME, PATH and DSH_HOME are process-wide state shared by the tests.
 * Expected run counts matter as much as results: several tests show that a refusal or a repeated
 * connect starts no dsh.
 */
#include "connectors/deepseek_hook_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/deepseek_dsh_peer.h"
#include "connectors/deepseek_hook_installer.h"
#include "platform/unicode_text.h"

namespace velmoran::connectors {
namespace {

using deepseek_dsh_peer::DshEnvironmentTest;
using CarrierState = DeepSeekHookService::CarrierState;

// A stand-in for dsh: it records each run (arguments, then environment) and
// changes the profile as dsh would, or misbehaves as $HOME/dsh-mode says.
constexpr const char* kFakeDsh = R"(#!/bin/sh
profile="${DSH_HOME:-$HOME/.dsh}/profiles/web"
{ echo "run: $*"; env | sort; } >> "$HOME/dsh.log"
mode=$(cat "$HOME/dsh-mode" 2>/dev/null)
case "$mode" in
  fail) exit 3 ;;
  old-node)
    i=0; while [ $i -lt 80 ]; do echo "npm warn noise line $i of what came before the failure" >&2; i=$((i+1)); done
    printf 'file:///dsh/dist/cli.js:3\n\033[31mimport { parseEnv } from \047node:util\047;\033[0m\n\tSyntaxError: The requested module \047node:util\047 does not provide an export named \047parseEnv\047\a\n\nNode.js v18.20.4\n' >&2
    exit 1 ;;
  noop) exit 0 ;;
  hang) sleep 300 & echo $! > "$HOME/grandchild.pid"; sleep 300 ;;
esac
mkdir -p "$profile"
case "$4:$7" in
  add:@deepseek-ai/*) mkdir -p "$profile/node_modules/@deepseek-ai/dsh-hooks-codex" ;;
  add:link:*) printf '{"dependencies":{"velmoran-dsh-hooks":"%s"},"dsh":{"profile":{"bundles":["velmoran-dsh-hooks"]}}}' "$7" > "$profile/package.json" ;;
  remove:*) printf '{"dependencies":{}}' > "$profile/package.json" ;;
esac
)";

// The log, the mode file and the profile lie under the HOME the script is given, so a test that
// moves HOME moves them too.
class DeepSeekHookServiceTest : public DshEnvironmentTest {
 protected:
  void SetUp() override {
    DshEnvironmentTest::SetUp();
    // The script looks at its fourth and seventh arguments. In `plugin --profile web add
    // --ignore-scripts --registry=... link:...` these are `add` and the package. If the service
    // changed its argument order, the script would match no case and leave the profile without the
    // package.
    write("tools/dsh", kFakeDsh, 0755);
    // An empty script is enough, since its presence is what the service checks here: deleting it
    // gives PackageManagerUnavailable.
    write("tools/pnpm", "#!/bin/sh\n", 0755);
    ::setenv("PATH", (path("tools") + ":/usr/bin:/bin").c_str(), 1);
    // Must not reach dsh: the child's environment is built from scratch.
    ::setenv("VELMORAN_TEST_SECRET", "do-not-pass", 1);
  }
  void TearDown() override {
    ::unsetenv("VELMORAN_TEST_SECRET");
    DshEnvironmentTest::TearDown();
  }
  std::string profile() const { return path(".dsh/profiles/web"); }
  // Gives an empty text when the script has not run, so that runs() is 0 instead of failing.
  std::string log() const { return read(path("dsh.log")).value_or(""); }
  // Counts the "run: " marks. The script writes the mark before it looks at its mode, so a failing
  // or hanging run counts as well.
  int runs() const {
    const std::string text = log();
    int count = 0;
    for (auto at = text.find("run: "); at != std::string::npos; at = text.find("run: ", at + 1)) ++count;
    return count;
  }
  // Replaces the whole manifest; nothing of an earlier one is merged in.
  void writeProfile(const nlohmann::json& manifest) const { write(".dsh/profiles/web/package.json", manifest.dump()); }
};

TEST_F(DeepSeekHookServiceTest, ConnectAddsThePinnedBridgeAndOurBundleThenDisconnectRemovesTheBundle) {
  auto connected = DeepSeekHookService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().description();
  EXPECT_TRUE(DeepSeekHookService::isConnected());
  AccountLookup::Operation accounts;
  EXPECT_TRUE(DeepSeekHookInstaller::isPrepared(accounts, path(".local/share/Velmoran/deepseek")));

  // A copy taken after the first connect, so the checks below see its two runs and none of the
  // later ones.
  const std::string text = log();
  // The closing line break belongs to the check: it shows that the exact version ends the command
  // line and no further argument follows.
  EXPECT_NE(text.find("run: plugin --profile web add --ignore-scripts --registry=https://registry.npmjs.org/ "
                      "@deepseek-ai/dsh-hooks-codex@0.0.1-rc.1\n"),
            std::string::npos);
  EXPECT_NE(text.find("run: plugin --profile web add --ignore-scripts --registry=https://registry.npmjs.org/ link:" +
                      path(".local/share/Velmoran/deepseek/dsh-bundle") + "\n"),
            std::string::npos);
  // Looks for the name and not the value, so the variable would be noticed even if it were passed
  // on with other contents.
  EXPECT_EQ(text.find("VELMORAN_TEST_SECRET"), std::string::npos);
  // The colon that ends the PATH entry shows that the service puts more folders behind the ones it
  // was given.
  for (const std::string& want : std::vector<std::string>{"npm_config_userconfig=/dev/null", "npm_config_globalconfig=/dev/null",
                                 "npm_config_ignore_scripts=true", "npm_config_registry=https://registry.npmjs.org/",
                                 "HOME=" + home_.path(), "PATH=" + path("tools") + ":/usr/bin:/bin:"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }

  // Connected already: only the local files are refreshed.
  ASSERT_TRUE(DeepSeekHookService::connect(executable_).ok());
  // One run added the bridge and one the bundle; the second connect added none.
  EXPECT_EQ(runs(), 2);

  auto disconnected = DeepSeekHookService::disconnect();
  ASSERT_TRUE(disconnected.ok()) << disconnected.error().description();
  EXPECT_NE(log().find("run: plugin --profile web remove velmoran-dsh-hooks\n"), std::string::npos);
  // On remove the script writes a manifest with empty dependencies, which reads as Absent.
  EXPECT_EQ(DeepSeekHookService::carrierState(), CarrierState::Absent);
  EXPECT_FALSE(exists(path(".local/share/Velmoran/deepseek/codex-hooks.json")));
  EXPECT_TRUE(exists(profile() + "/node_modules/@deepseek-ai/dsh-hooks-codex"));  // never removed
  EXPECT_FALSE(DeepSeekHookService::isConnected());
}

// Sets nine variables that must arrive and three that must not, runs one connect, and compares
// whole lines of the environment the script logged.
TEST_F(DeepSeekHookServiceTest, TheNetworkSettingsReachDshAndNothingElseOfOurs) {
  // The proxy names come in both spellings because environment names are case-sensitive and
  // programs differ in which one they read.
  const std::vector<std::string> passed = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "NO_PROXY",    "no_proxy",    "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE",
                                           "SSL_CERT_DIR"};
  // These are kept back from dsh: the loop at the end wants no line for them in the log.
  const std::vector<std::string> kept = {"ALL_PROXY", "NODE_OPTIONS", "npm_config_proxy"};
  // An empty optional means the variable was not set, which is different from set to an empty
  // text; the restore loop needs that to choose between setenv and unsetenv.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& names : {passed, kept}) {
    for (const auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  for (const auto& name : passed) ::setenv(name.c_str(), ("value-of-" + name).c_str(), 1);
  for (const auto& name : kept) ::setenv(name.c_str(), "kept", 1);
  auto connected = DeepSeekHookService::connect(executable_);
  // Restored before the first ASSERT, because a failed ASSERT leaves the test at once and the
  // changed values would leak into later tests.
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(connected.ok()) << connected.error().description();

  const std::string text = log();
  // The line breaks on both sides make this a match of a whole line, so a longer name with the
  // same ending or a longer value does not pass.
  for (const auto& name : passed) EXPECT_NE(text.find("\n" + name + "=value-of-" + name + "\n"), std::string::npos) << name;
  for (const auto& name : kept) EXPECT_EQ(text.find("\n" + name + "="), std::string::npos) << name;
}

// `%41` is a valid escape for `A`. Links in the manifest may be percent-escaped, so a home read
// back as `aAb it's` would make our own bundle look like another folder's. The space and the
// apostrophe test quoting on the way to the script.
TEST_F(DeepSeekHookServiceTest, AHomeWithAValidPercentEscapeConnectsAndDisconnects) {
  const std::string home = path("a%41b it's");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ::setenv("HOME", home.c_str(), 1);
  auto connected = DeepSeekHookService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().description();
  EXPECT_TRUE(DeepSeekHookService::isConnected());
  // This succeeds only if the link stored by the first connect is still recognised as ours.
  ASSERT_TRUE(DeepSeekHookService::connect(executable_).ok());
  auto disconnected = DeepSeekHookService::disconnect();
  ASSERT_TRUE(disconnected.ok()) << disconnected.error().description();
  EXPECT_EQ(DeepSeekHookService::carrierState(), CarrierState::Absent);
}

TEST_F(DeepSeekHookServiceTest, AHomeWithALineBreakIsRefusedBeforeDshRuns) {
  const std::string home = path("line\nbreak");
  ::setenv("HOME", home.c_str(), 1);
  auto connected = DeepSeekHookService::connect(executable_);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().code, DeepSeekHookInstallError::Code::UnreadablePath);
  // The test never creates this folder. The script would create it with `mkdir -p`, as would
  // writing our files there, so its absence shows that neither happened.
  EXPECT_FALSE(exists(home));
}

// The obstacles pile up and none is cleared. Each new error therefore shows that its check comes
// before the previous one: a missing dsh is reported ahead of a missing pnpm, and that ahead of
// the .npmrc.
TEST_F(DeepSeekHookServiceTest, ChecksBeforeAnyFileOrRunFailInOrder) {
  EXPECT_EQ(DeepSeekHookService::connect(std::nullopt).error().code,
            DeepSeekHookInstallError::Code::AppExecutableUnavailable);

  write(".dsh/profiles/web/.npmrc", "//registry.example/:_authToken=secret\n");
  auto npmrc = DeepSeekHookService::connect(executable_);
  ASSERT_FALSE(npmrc.ok());
  // The text names the file's path but nothing of its contents.
  EXPECT_EQ(npmrc.error().description(),
            "The DeepSeek profile has a local package-manager config. Connection stopped to avoid reading or sending "
            "credentials from it: " + profile() + "/.npmrc");
  // The refusal comes before our local files are written, so there is nothing to undo.
  EXPECT_FALSE(exists(path(".local/share/Velmoran/deepseek")));

  ::unlink(path("tools/pnpm").c_str());
  EXPECT_EQ(DeepSeekHookService::connect(executable_).error().code,
            DeepSeekHookInstallError::Code::PackageManagerUnavailable);
  ::unlink(path("tools/dsh").c_str());
  EXPECT_EQ(DeepSeekHookService::connect(executable_).error().description(),
            "The dsh command is unavailable. Install or configure DeepSeek Harness, then retry.");
  EXPECT_EQ(runs(), 0);
}

TEST_F(DeepSeekHookServiceTest, DshFailuresAreReportedAndAHangingRunEndsWithItsWholeGroup) {
  write("dsh-mode", "fail");
  EXPECT_EQ(DeepSeekHookService::connect(executable_).error().description(),
            "Could not install @deepseek-ai/dsh-hooks-codex through dsh (exit 3).");
  // The script exits with 0 but installs nothing. Connect must look at the profile after the run,
  // since the exit code alone would count as success.
  write("dsh-mode", "noop");
  EXPECT_EQ(DeepSeekHookService::connect(executable_).error().description(),
            "dsh did not activate @deepseek-ai/dsh-hooks-codex in the web profile.");

  write("dsh-mode", "hang");
  // Three seconds leave the script time to start its background sleep and write the pid file
  // before the timeout ends it.
  auto timedOut = DeepSeekHookService::connect(executable_, {.dshTimeoutSeconds = 3});
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().description(),
            "Could not install @deepseek-ai/dsh-hooks-codex through dsh before the timeout.");
  const auto grandchild = read(path("grandchild.pid"));
  ASSERT_TRUE(grandchild.has_value());
  const pid_t pid = static_cast<pid_t>(std::stol(*grandchild));
  // The grandchild was in dsh's group, which was signalled before dsh was
  // reaped; a killed process takes a moment to go.
  const auto gone = [pid] {
    // Signal 0 sends nothing and just asks whether the process exists.
    if (::kill(pid, 0) != 0) return true;
    // A killed process that nobody has reaped still answers signal 0, so state Z in its stat file
    // counts as gone too. If the file vanishes in between, the empty text gives false and the next
    // round settles it.
    return read("/proc/" + std::to_string(pid) + "/stat").value_or("").find(") Z") != std::string::npos;
  };
  // Ten seconds is far below the grandchild's 300-second sleep, so it cannot pass by ending on its
  // own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(gone());
}

// The script prints 80 noise lines, 4,390 bytes in total, and then a coloured error with a tab, a
// bell and a blank line. The kept text must be the end of that, within the bound and on one line.
TEST_F(DeepSeekHookServiceTest, AFailedDshLeavesItsLastErrorLinesForTheLogAndTheUserTextAsItWas) {
  write("dsh-mode", "old-node");
  const auto failed = DeepSeekHookService::connect(executable_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().description(), "Could not install @deepseek-ai/dsh-hooks-codex through dsh (exit 1).");
  const std::string& said = failed.error().errorOutput;
  EXPECT_LE(said.size(), DeepSeekHookInstallError::kMaxErrorOutputBytes);
  // Colour codes, tab and bell are gone, the blank line is skipped, and the remaining lines are
  // joined with " | ".
  EXPECT_TRUE(said.ends_with(" | import { parseEnv } from 'node:util'; | SyntaxError: The requested module 'node:util' "
                             "does not provide an export named 'parseEnv' | Node.js v18.20.4"))
      << said;
  // The earliest noise is cut, and the cut starts on a line.
  EXPECT_EQ(said.find("noise line 0 "), std::string::npos);
  EXPECT_TRUE(said.starts_with("npm warn noise line ")) << said;
  EXPECT_FALSE(UnicodeText::containsControlCharacter(said));
  // The user sees description(), which stays short; detail() adds what dsh printed.
  EXPECT_EQ(failed.error().detail(), failed.error().description() + " dsh said: " + said);

  // A run that says nothing leaves nothing to add.
  write("dsh-mode", "fail");
  const auto quiet = DeepSeekHookService::connect(executable_);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().errorOutput, "");
  EXPECT_EQ(quiet.error().detail(), quiet.error().description());
}

TEST_F(DeepSeekHookServiceTest, TheProfileManifestDecidesWhetherTheBundleIsOurs) {
  const std::string bundle = path(".local/share/Velmoran/deepseek/dsh-bundle");
  // `name` goes into the trace message, so that a failure tells which manifest caused it.
  struct Case {
    const char* name;
    nlohmann::json manifest;
    CarrierState want;
  };
  // The list with one text becomes a JSON array, the pairs around it become objects:
  // {"profile":{"bundles":["velmoran-dsh-hooks"]}}.
  const nlohmann::json active = {{"profile", {{"bundles", {"velmoran-dsh-hooks"}}}}};
  // A link to our folder is Linked, and Active once the profile lists it too. The relative link
  // starts at .dsh/profiles/web, so three steps up reach the home. `%73` is `s`, which makes
  // `deep%73eek` our folder, while `%7s` is no valid escape and the link counts as Foreign. A
  // dependency that is not a text counts as Absent.
  const Case cases[] = {
      {"no dependency", {{"dependencies", {{"other", "1.0.0"}}}}, CarrierState::Absent},
      {"not a string", {{"dependencies", {{"velmoran-dsh-hooks", 1}}}}, CarrierState::Absent},
      {"a version range", {{"dependencies", {{"velmoran-dsh-hooks", "^1.0.0"}}}}, CarrierState::Foreign},
      {"another folder", {{"dependencies", {{"velmoran-dsh-hooks", "link:/tmp/elsewhere"}}}}, CarrierState::Foreign},
      {"linked, not listed", {{"dependencies", {{"velmoran-dsh-hooks", "link:" + bundle}}}}, CarrierState::Linked},
      {"file: and listed", {{"dependencies", {{"velmoran-dsh-hooks", "file:" + bundle}}}, {"dsh", active}},
       CarrierState::Active},
      {"relative", {{"dependencies", {{"velmoran-dsh-hooks", "link:../../../.local/share/Velmoran/./deepseek/dsh-bundle/"}}},
                    {"dsh", active}},
       CarrierState::Active},
      {"percent-escaped", {{"dependencies", {{"velmoran-dsh-hooks", "link:" + home_.path() +
                                                                       "/.local/share/Velmoran/deep%73eek/dsh-bundle"}}},
                           {"dsh", active}},
       CarrierState::Active},
      {"a malformed escape", {{"dependencies", {{"velmoran-dsh-hooks", "link:" + home_.path() +
                                                                          "/.local/share/Velmoran/deep%7seek/dsh-bundle"}}},
                              {"dsh", active}},
       CarrierState::Foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeProfile(c.manifest);
    EXPECT_EQ(DeepSeekHookService::carrierState(), c.want);
  }
  // A manifest that does not parse says where, not that the name is taken.
  write(".dsh/profiles/web/package.json", "{\n  \"dependencies\": {broken");
  EXPECT_EQ(DeepSeekHookService::carrierState(), CarrierState::NotJson);
  // Both calls run while the list is built, before the first pass of the loop; each must refuse by
  // itself.
  for (const auto& failed : {DeepSeekHookService::connect(executable_), DeepSeekHookService::disconnect()}) {
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description(), "The DeepSeek profile package.json is not valid JSON (第 2 行第 20 列，语法错误): " +
                                                profile() + "/package.json");
  }

  writeProfile({{"dependencies", {{"velmoran-dsh-hooks", "^1.0.0"}}}});
  for (const auto& failed : {DeepSeekHookService::connect(executable_), DeepSeekHookService::disconnect()}) {
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description(),
              "The DeepSeek profile already uses the Velmoran bundle name for another package: " + profile() +
                  "/package.json");
  }
  EXPECT_EQ(runs(), 0);
}

TEST_F(DeepSeekHookServiceTest, AnActiveBundleWithTheBridgeInTheSharedFolderRunsNoDsh) {
  // The bridge lies one level above the web profile, where Node's lookup through parent folders
  // also finds it, so connect need not install it again.
  write(".dsh/profiles/node_modules/@deepseek-ai/dsh-hooks-codex/package.json", "{}");
  writeProfile({{"dependencies", {{"velmoran-dsh-hooks", "link:" + DeepSeekHookService::bundlePath()}}},
                {"dsh", {{"profile", {{"bundles", {"velmoran-dsh-hooks"}}}}}}});
  ASSERT_TRUE(DeepSeekHookService::connect(executable_).ok());
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(DeepSeekHookService::isConnected());
}

TEST_F(DeepSeekHookServiceTest, DisconnectWhenAbsentNeedsNoDsh) {
  AccountLookup::Operation accounts;
  // Installed directly and not through connect, so our files exist while the profile knows nothing
  // of the bundle.
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts, DeepSeekHookService::supportPath(), executable_).ok());
  ::unlink(path("tools/dsh").c_str());
  ASSERT_TRUE(DeepSeekHookService::disconnect().ok());
  // The local files go even though there was nothing to remove from the profile and no dsh to ask.
  EXPECT_FALSE(exists(DeepSeekHookService::bundlePath()));
}

TEST_F(DeepSeekHookServiceTest, TheSearchPathKeepsAbsoluteEntriesOnceInOrder) {
  ::setenv("PATH", "/usr/bin::relative/bin:/opt/x:/usr/bin:", 1);
  // The empty and relative entries and the second /usr/bin are dropped. The fixed folders follow,
  // again without repeats, which is why /bin is added but /usr/bin is not.
  const auto paths = DeepSeekHookService::executableSearchPaths();
  const std::vector<std::string> want = {"/usr/bin", "/opt/x", home_.path() + "/.local/bin",
                                         home_.path() + "/.local/share/pnpm", "/home/linuxbrew/.linuxbrew/bin",
                                         "/usr/local/bin", "/bin"};
  EXPECT_EQ(paths, want);

  ::setenv("DSH_HOME", "", 1);
  // An empty DSH_HOME counts as unset, as in the script's own `${DSH_HOME:-...}`.
  EXPECT_EQ(DeepSeekHookService::dshHome(), home_.path() + "/.dsh");
  ::setenv("DSH_HOME", path("dsh-home").c_str(), 1);
  EXPECT_EQ(DeepSeekHookService::profilePath(), path("dsh-home") + "/profiles/web");
}

}  // namespace
}  // namespace velmoran::connectors
