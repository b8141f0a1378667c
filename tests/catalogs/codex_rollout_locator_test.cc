/*
 * Checks how a session's rollout file is found: by its name, by the session its first line claims,
 * and by the ranking of several candidates. The later tests run the whole search over a temporary
 * home and watch the path cache, which remembers files found, recent misses and confirmed
 * absences. A miss only delays the next walk, whereas a confirmed absence claims that a complete
 * walk found no file named for the session. Times are passed in, so the expiry of a miss is tested
 * without waiting.
 */
#include "catalogs/codex_rollout_locator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "catalogs/codex_home_fixture.h"
#include "support/temp_home.h"

namespace velmoran::catalogs {
namespace {

using codex_home_fixture::eventLine;
using codex_home_fixture::joinLines;
using codex_home_fixture::metaLine;
using Match = CodexRolloutLocator::NameMatch;

constexpr Instant kNow = Instant::fromMillis(1'797'270'000'000);
constexpr const char* kID = "0199a213-81c0-7800-8aa1-bbab2a035a53";

// Path relative to the home. The name ends in a dash and the identifier, so dayFile("absent")
// would be an exact name match for "absent".
std::string dayFile(const std::string& id, const std::string& tree = "sessions") {
  return ".codex/" + tree + "/2026/12/14/rollout-2026-12-14T18-00-00-" + id + ".jsonl";
}

TEST(CodexRolloutLocatorTest, NameMatching) {
  // Names are given without their extension. A match needs the "rollout-" prefix and a dash right
  // before the identifier: "rollout-xabc" fails for the x. Exact means that the name ends there;
  // Inexact means that an underscore and more text follow.
  const struct {
    const char* name;
    const char* id;
    Match want;
  } kCases[] = {
      {"rollout-2026-x-abc", "abc", Match::Exact},
      {"rollout-abc", "abc", Match::Exact},
      {"rollout-xabc", "abc", Match::None},
      {"abc", "abc", Match::None},
      {"rollout-abc_", "abc", Match::None},  // "_" at the very end
      {"rollout-abc_part2", "abc", Match::Inexact},
      {"rollout-ABC", "abc", Match::None},  // case-sensitive
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexRolloutLocator::matchName(c.name, c.id), c.want);
  }
}

TEST(CodexRolloutLocatorTest, SessionMetaID) {
  // The outer type is wrong and only the payload calls itself session_meta, which is enough.
  const std::string payloadOnly = R"({"type":"other","payload":{"type":"session_meta","id":"p","source":"cli"}})";
  // `any` is the answer for a session from whatever source, `rootOnly` the stricter one that
  // refuses "exec" and sources that are objects. The two can also differ in the identifier: with
  // both present, the first takes the top-level "top" and the second the payload's "p".
  const struct {
    const char* name;
    std::string firstLine;
    std::optional<std::string> any;
    std::optional<std::string> rootOnly;
  } kCases[] = {
      {"CLI's own line", metaLine("s1"), "s1", "s1"},
      {"source cli", metaLine("s1", "cli"), "s1", "s1"},
      {"source exec", metaLine("s1", "exec"), "s1", std::nullopt},
      {"source an object",
       R"({"type":"session_meta","payload":{"id":"s1","source":{"subagent":"review"}}})", "s1", std::nullopt},
      {"top-level id", R"({"type":"session_meta","id":"top","payload":{"id":"p","source":"cli"}})", "top", "p"},
      {"payload type decides", payloadOnly, "p", "p"},
      {"no session_meta", R"({"type":"event_msg","payload":{"id":"p","source":"cli"}})", std::nullopt,
       std::nullopt},
      {"an array", "[1]", std::nullopt, std::nullopt},
      {"first line over the value budget",
       R"({"type":"session_meta","payload":{"id":"s1","source":"cli","pad":[0)" +
           [] {
             // Adds kMaxMetaLineValues zeros after the one already in the array, so the array
             // alone exceeds the budget: a budget of 3 would give [0,0,0,0].
             std::string more;
             for (std::uint64_t i = 0; i < CodexRolloutLocator::kMaxMetaLineValues; ++i) more += ",0";
             return more;
           }() +
           "]}}",
       std::nullopt, std::nullopt},
      {"first line over 64 KiB",
       R"({"type":"session_meta","payload":{"id":"s1","source":"cli","pad":")" + std::string(70000, 'x') + "\"}}",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    // The leading blank line must be skipped. The valid record at the end must never be returned:
    // when the first line with text is no usable record, the search stops there and does not try
    // the next.
    home.writeFile("r.jsonl", "\n" + c.firstLine + "\n" + metaLine("second") + "\n");
    EXPECT_EQ(CodexRolloutLocator::sessionMetaID(home.path() + "/r.jsonl", false), c.any);
    EXPECT_EQ(CodexRolloutLocator::sessionMetaID(home.path() + "/r.jsonl", true), c.rootOnly);
  }
}

// The limit holds for the line, not for what parses of it: a start that is
// whole JSON before blanks and more text is no record either.
TEST(CodexRolloutLocatorTest, AFirstLineEndingPast64KiBIsNoRecordWhateverItsStart) {
  const std::size_t limit = CodexRolloutLocator::kMaxMetaLineBytes;
  const std::string line = metaLine("s1");
  // The leading newline counts towards the limit. In the case that just fits, 1 + line + (limit -
  // 1 - line) puts exactly `limit` bytes before the closing newline; the last case has one blank
  // more and is refused. The second case has no newline at all, so its line runs to the end of a
  // file longer than the limit.
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> want;
  } kCases[] = {
      {"blanks then text past the limit", line + std::string(limit, ' ') + "garbage\n", std::nullopt},
      {"blanks to the end of a longer file", line + std::string(limit, ' '), std::nullopt},
      {"ends exactly at the limit", "\n" + line + std::string(limit - 1 - line.size(), ' ') + "\n" + "garbage",
       "s1"},
      {"one byte past the limit", "\n" + line + std::string(limit - line.size(), ' ') + "\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    home.writeFile("r.jsonl", c.file);
    EXPECT_EQ(CodexRolloutLocator::sessionMetaID(home.path() + "/r.jsonl", false), c.want);
  }
}

TEST(CodexRolloutLocatorTest, ChoosingAmongCandidates) {
  testing::TempHome home;
  // Two files name the wanted session, so that rankings between valid candidates can be tested;
  // "other" names a different one and "blank" has no readable first line.
  home.writeFile("mine.jsonl", metaLine(kID) + "\n");
  home.writeFile("mine2.jsonl", metaLine(kID) + "\n");
  home.writeFile("other.jsonl", metaLine("other") + "\n");
  home.writeFile("blank.jsonl", "not json\n");
  const auto at = [&](const char* name) { return home.path() + "/" + name; };
  const auto t1 = Instant::fromMillis(1000), t2 = Instant::fromMillis(2000);
  using C = CodexRolloutCandidate;
  // Each candidate is a path, whether its name matched exactly, and its time. One that names
  // another session is dropped, even with an exact name. One without a readable first line is
  // accepted only when it is exact and stands alone. Those naming the session are ranked by exact
  // name, then by having a time, then by newest: in "exact first" the exact file at 1000 beats the
  // inexact one at 2000.
  const struct {
    const char* name;
    std::vector<C> candidates;
    std::optional<std::string> want;
  } kCases[] = {
      {"none", {}, std::nullopt},
      {"one exact without a first line", {C{at("blank.jsonl"), true, t1}}, at("blank.jsonl")},
      {"one inexact without a first line", {C{at("blank.jsonl"), false, t1}}, std::nullopt},
      {"one exact naming another session", {C{at("other.jsonl"), true, t1}}, std::nullopt},
      {"one inexact naming the session", {C{at("mine.jsonl"), false, t1}}, at("mine.jsonl")},
      {"two without first lines", {C{at("blank.jsonl"), true, t1}, C{at("blank.jsonl"), true, t2}}, std::nullopt},
      {"exact first", {C{at("mine.jsonl"), false, t2}, C{at("mine2.jsonl"), true, t1}}, at("mine2.jsonl")},
      {"dated first", {C{at("mine.jsonl"), true, std::nullopt}, C{at("mine2.jsonl"), true, t1}}, at("mine2.jsonl")},
      {"newest first", {C{at("mine.jsonl"), true, t1}, C{at("mine2.jsonl"), true, t2}}, at("mine2.jsonl")},
      {"ties keep the order found", {C{at("mine.jsonl"), true, t1}, C{at("mine2.jsonl"), true, t1}},
       at("mine.jsonl")},
      {"others dropped", {C{at("other.jsonl"), true, t2}, C{at("mine.jsonl"), false, t1}}, at("mine.jsonl")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexRolloutLocator::selectCandidate(c.candidates, kID), c.want);
  }
}

TEST(CodexRolloutLocatorTest, LocatesRecordsMissesAndConfirmsAbsence) {
  testing::TempHome home;
  home.writeFile(dayFile(kID), metaLine(kID) + "\n");
  home.writeFile(dayFile(kID, "archived_sessions"), metaLine(kID) + "\n");
  for (const auto& tree : {"sessions", "archived_sessions"}) {
    // Equal times on both copies leave only the order of the walk to choose between them.
    codex_home_fixture::setModified(home.path() + "/" + dayFile(kID, tree), kNow);
  }
  home.writeFile(dayFile("linked"), "");
  // create_symlink fails when the path already exists, so the placeholder has to go before the
  // link takes its name.
  std::filesystem::remove(home.path() + "/" + dayFile("linked"));
  std::filesystem::create_symlink(home.path() + "/" + dayFile(kID), home.path() + "/" + dayFile("linked"));
  home.writeFile(".codex/sessions/.hidden/rollout-x-hidden.jsonl", metaLine("hidden") + "\n");

  CodexRolloutPathCache cache;
  // Four identifiers with four different outcomes, all settled by a single walk.
  CodexRolloutLocator::locate(home.path(), {kID, "linked", "absent", "hidden"}, cache, kNow);
  EXPECT_EQ(cache.scanCount(), 1);
  // Equal keys: the file under sessions, walked first, wins.
  const auto found = cache.candidate(kID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, home.path() + "/" + dayFile(kID));
  EXPECT_TRUE(found->exact);
  // A link named for the session is no candidate, but it was named.
  EXPECT_FALSE(cache.candidate("linked"));
  // Something bore the name, so the session cannot be declared absent even though no usable file
  // was found.
  EXPECT_FALSE(cache.isConfirmedAbsent("linked"));
  EXPECT_TRUE(cache.isConfirmedAbsent("absent"));
  EXPECT_TRUE(cache.isConfirmedAbsent("hidden"));  // hidden folders are never walked

  // A known file costs no walk; a miss holds for 300 s.
  CodexRolloutLocator::locate(home.path(), {kID, "absent"}, cache, kNow.plusSeconds(299));
  EXPECT_EQ(cache.scanCount(), 1);
  // At an age of 300 s the miss has already expired; at 299 s it still held and the count stayed
  // at 1.
  CodexRolloutLocator::locate(home.path(), {"absent"}, cache, kNow.plusSeconds(300));
  EXPECT_EQ(cache.scanCount(), 2);

  // A deleted file is dropped and searched again in the same call.
  std::filesystem::remove(home.path() + "/" + dayFile(kID));
  // Going back to kNow does no harm, because kID was a known file and has no miss on record that
  // could hold off the walk.
  CodexRolloutLocator::locate(home.path(), {kID}, cache, kNow);
  EXPECT_EQ(cache.scanCount(), 3);
  ASSERT_TRUE(cache.candidate(kID));
  // With the copy under sessions gone, the archived one is the answer.
  EXPECT_EQ(cache.candidate(kID)->path, home.path() + "/" + dayFile(kID, "archived_sessions"));
}

TEST(CodexRolloutLocatorTest, AnIncompleteWalkConfirmsNothing) {
  testing::TempHome home;
  CodexRolloutPathCache cache;
  // No sessions tree at all.
  home.writeFile(".codex/archived_sessions/keep", "");
  CodexRolloutLocator::locate(home.path(), {"a"}, cache, kNow);
  // Without a sessions tree the walk was not complete, so finding nothing proves nothing.
  EXPECT_FALSE(cache.isConfirmedAbsent("a"));

  // Only the archived tree missing still allows the mark.
  std::filesystem::remove_all(home.path() + "/.codex/archived_sessions");
  home.writeFile(".codex/sessions/keep", "");
  // A new identifier is needed: "a" was missed at this same instant, and that miss would hold off
  // a second walk.
  CodexRolloutLocator::locate(home.path(), {"b"}, cache, kNow);
  EXPECT_TRUE(cache.isConfirmedAbsent("b"));

  // 20000 entries fit the limit; one more ends the walk early and clears a mark.
  for (int i = 1; i < 20000; ++i) home.writeFile(".codex/sessions/f" + std::to_string(i), "");
  // 300 s on, the miss from the previous call has expired and the folders are walked again.
  CodexRolloutLocator::locate(home.path(), {"b"}, cache, kNow.plusSeconds(300));
  EXPECT_TRUE(cache.isConfirmedAbsent("b"));
  home.writeFile(".codex/sessions/f20000", "");
  CodexRolloutLocator::locate(home.path(), {"b"}, cache, kNow.plusSeconds(600));
  // The mark set by the last complete walk must not survive one that was cut short, since the file
  // might be among the entries not reached.
  EXPECT_FALSE(cache.isConfirmedAbsent("b"));
  // The miss itself is still recorded at 600 s, so it holds at 899 s, an age of 299 s. Even a tree
  // too large to finish is thus not walked on every call.
  EXPECT_TRUE(cache.hasFreshMiss("b", kNow.plusSeconds(899)));
}

}  // namespace
}  // namespace velmoran::catalogs
