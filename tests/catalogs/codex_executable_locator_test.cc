/*
 * Checks how the locator builds search paths for the codex command and judges whether that command
 * can run. Each test lays out files in a temporary home and then asks the locator about them: the
 * order and uniqueness of PATH entries, whether a script needs node and where node is found, and
 * what counts as executable.
 */
#include "catalogs/codex_executable_locator.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace velmoran::catalogs {
namespace {

using Locator = CodexExecutableLocator;

std::vector<std::string> split(const std::string& path) { return Locator::splitPATH(path); }

TEST(CodexExecutableLocatorTest, ProcessPathKeepsTheGivenOrderAndAddsEachPlaceOnce) {
  testing::TempHome home;
  home.writeFile(".nvm/versions/node/v9.11.2/.keep", "");
  home.writeFile(".nvm/versions/node/v10.0.0/.keep", "");
  // Neither this hidden folder nor the plain file README is a version, so neither may show up in
  // the expected list below.
  home.writeFile(".nvm/versions/node/.cache/.keep", "");
  home.writeFile(".nvm/versions/node/README", "");
  home.writeFile(".local/share/fnm/node-versions/v20.1.0/.keep", "");
  const std::string h = home.path();

  // Of these five entries the empty one, the repeated /usr/bin and the relative one fall out,
  // which leaves /usr/bin and /custom/bin in their given order.
  const auto entries = split(Locator::processPATH("/usr/bin::/usr/bin:relative/bin:/custom/bin", h));
  std::vector<std::string> want = {"/usr/bin", "/custom/bin"};
  for (const auto& dir : Locator::supplementalDirectories(h)) {
    if (dir != "/usr/bin") want.push_back(dir);
  }
  // Versions compare as numbers, newest first: 10 beats 9, while a descending text sort would put
  // v9.11.2 ahead.
  want.push_back(h + "/.nvm/versions/node/v10.0.0/bin");
  want.push_back(h + "/.nvm/versions/node/v9.11.2/bin");
  want.push_back(h + "/.local/share/fnm/node-versions/v20.1.0/installation/bin");
  EXPECT_EQ(entries, want);
  EXPECT_EQ(Locator::supplementalDirectories(h).front(), h + "/.local/bin");
  EXPECT_EQ(Locator::executableCandidates("/custom/bin", h).front(), "/custom/bin/codex");
  // augmentedPATH leaves out the node version folders, even though this home has some.
  EXPECT_EQ(split(Locator::augmentedPATH("", h)), Locator::supplementalDirectories(h));
}

TEST(CodexExecutableLocatorTest, KnowsWhichCommandsNeedNode) {
  testing::TempHome home;
  struct Case {
    const char* name;
    std::string bytes;
    bool needsNode;
  };
  // The ELF literal is split after \x7f because E is a hex digit and would otherwise become part
  // of the escape.
  const std::vector<Case> kCases = {
      {"env node", "#!/usr/bin/env node\nrequire('x')\n", true},
      {"env with flags", "#!/usr/bin/env -S node --no-warnings\n", true},
      {"leading empty lines", "\n\n#!/usr/bin/env node\n", true},
      {"env without node", "#!/usr/bin/env python3\n", false},
      {"node without env", "#!/usr/local/bin/node\n", false},
      {"native", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, '\0'), false},
      {"not UTF-8 in the first bytes", "#!/usr/bin/env node \xff\xfe\n", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    home.writeFile("codex", c.bytes, 0755);
    EXPECT_EQ(Locator::requiresNodeInterpreter(home.path() + "/codex"), c.needsNode);
  }
  EXPECT_FALSE(Locator::requiresNodeInterpreter(home.path() + "/missing"));

  // The loop's last case left codex empty, so the node script has to be written again.
  home.writeFile("codex", "#!/usr/bin/env node\n", 0755);
  home.writeFile("tools/node", "", 0755);
  home.writeFile("plain/node", "", 0644);
  const std::string codex = home.path() + "/codex";
  // plain/node has mode 0644, so the search passes over it; in the next check it goes on to tools.
  EXPECT_FALSE(Locator::nodeInterpreterAvailable(codex, home.path() + "/plain:/nonexistent"));
  EXPECT_TRUE(Locator::nodeInterpreterAvailable(codex, home.path() + "/plain:" + home.path() + "/tools"));
  // The process PATH of a home whose ~/.local/bin holds node.
  home.writeFile(".local/bin/node", "", 0755);
  EXPECT_TRUE(Locator::nodeInterpreterAvailable(codex, "/nonexistent", home.path()));
}

TEST(CodexExecutableLocatorTest, AnExecutableIsARegularFileWithTheExecuteBit) {
  testing::TempHome home;
  home.writeFile("run", "", 0755);
  home.writeFile("data", "", 0644);
  home.writeFile("dir/.keep", "");
  EXPECT_TRUE(Locator::isExecutableFile(home.path() + "/run"));
  EXPECT_FALSE(Locator::isExecutableFile(home.path() + "/data"));
  // A folder normally carries execute bits too, so the mode alone would not tell it from a
  // program.
  EXPECT_FALSE(Locator::isExecutableFile(home.path() + "/dir"));
  EXPECT_FALSE(Locator::isExecutableFile(home.path() + "/missing"));
}

}  // namespace
}  // namespace velmoran::catalogs
