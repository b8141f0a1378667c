/*
 * Checks how session index lines become thread summaries, which kinds of file are read, and when
 * the cache reads again. The tests write an index under a temporary home, read it with a fixed
 * instant and reduce the summaries to a map from id to title. A later line for an id replaces an
 * earlier one, and a line that can't be used is skipped without failing the read. The cache test
 * is one sequence: what a reload answers depends on the file state left by the step before.
 */
#include "catalogs/codex_session_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "catalogs/codex_home_fixture.h"
#include "support/temp_home.h"

namespace velmoran::catalogs {
namespace {

using codex_home_fixture::joinLines;

constexpr Instant kNow = Instant::fromMillis(1'797'270'000'000);
constexpr const char* kIndex = ".codex/session_index.jsonl";

std::map<std::string, std::string> titles(const std::vector<ledger::CodexThreadSummary>& summaries) {
  std::map<std::string, std::string> out;
  for (const auto& s : summaries) {
    // The lines carry an updated_at twenty minutes later than kNow, so these checks fail if a time
    // is taken from the file instead of the instant passed in.
    EXPECT_EQ(s.createdAt, kNow);
    EXPECT_EQ(s.updatedAt, kNow);
    EXPECT_FALSE(s.projectName || s.recentPreview || s.activityStatus);
    out[s.sessionID] = s.title;
  }
  return out;
}

std::string line(const std::string& id, const std::string& name) {
  // Neither argument is escaped, so callers must pass text that is valid inside a JSON string. The
  // case for cleaned names uses this to hand over a newline as a backslash and an n.
  return R"({"id":")" + id + R"(","thread_name":")" + name + R"(","updated_at":"2026-12-14T18:00:00Z"})";
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Limits met by the table: an id of 160 characters is kept and one of 161 is skipped; 200 nested
// arrays pass and 300 do not. A line whose name is missing or null still counts and resets the
// title to the default, while a name of the wrong type drops the whole line, so the earlier title
// stays.
TEST(CodexSessionIndexTest, LinesAndTitles) {
  using Titles = std::map<std::string, std::string>;
  const struct {
    const char* name;
    std::string file;
    Titles want;
  } kCases[] = {
      {"empty file", "", {}},
      {"later line wins", joinLines({line("a", "old"), line("a", "new")}), {{"a", "new"}}},
      {"later line without a name gives the default",
       joinLines({line("a", "named"), R"({"id":"a"})"}), {{"a", "Codex 会话"}}},
      {"null name counts as missing", joinLines({R"({"id":"a","thread_name":null})"}), {{"a", "Codex 会话"}}},
      {"unsafe or mistyped ids skipped",
       joinLines({line("has space", "x"), line(std::string(161, 'a'), "x"), R"({"id":7,"thread_name":"x"})",
                  line(std::string(160, 'b'), "ok")}),
       {{std::string(160, 'b'), "ok"}}},
      {"a mistyped name spoils the line", joinLines({line("a", "old"), R"({"id":"a","thread_name":5})"}),
       {{"a", "old"}}},
      {"junk, arrays and truncated lines skipped",
       joinLines({"not json", "[1,2]", R"({"id":"b")", "", line("c", "fine")}) + R"({"id":"d","thread_na)",
       {{"c", "fine"}}},
      {"names cleaned", joinLines({line("a", "  fix\\n the   build "), line("b", "render {x}"), line("c", "Import os")}),
       {{"a", "fix the build"}, {"b", "Codex 会话"}, {"c", "Codex 会话"}}},
      {"a name with a zero-width joiner is kept", joinLines({line("a", "修\u200D复")}), {{"a", "修复"}}},
      {"no final line feed", line("a", "x"), {{"a", "x"}}},
      {"lines past the value or depth budget skipped",
       joinLines({R"({"id":"v","pad":[0)" + repeated(",0", 5000) + "]}",
                  R"({"id":"d","pad":)" + std::string(300, '[') + std::string(300, ']') + "}",
                  R"({"id":"w","pad":)" + std::string(200, '[') + std::string(200, ']') + "}"}),
       {{"w", "Codex 会话"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    home.writeFile(kIndex, c.file);
    const auto read = CodexSessionIndex::read(home.path(), kNow);
    // An empty file still gives a result, with no summaries in it, unlike a missing file, which
    // gives none.
    ASSERT_TRUE(read);
    EXPECT_EQ(titles(*read), c.want);
  }
}

TEST(CodexSessionIndexTest, ChunkBoundariesAndTheEightMiBBound) {
  testing::TempHome home;
  // Lines of 1000 bytes: every 256 KiB boundary falls inside one.
  const auto padded = [](int i) {
    std::string l = line("t" + std::to_string(i), "n" + std::to_string(i));
    // Inserting before the closing brace keeps the object valid. The added text has 8 bytes before
    // the padding and 1 after it, so size + 9 + (990 - size) is 999, and the line feed makes 1000.
    l.insert(l.size() - 1, ",\"pad\":\"" + std::string(1000 - l.size() - 10, 'p') + "\"");
    return l;
  };
  std::string file;
  const int lines = 9000;  // about 8.6 MiB
  for (int i = 0; i < lines; ++i) file += padded(i) + "\n";
  ASSERT_EQ(padded(0).size(), 999u);
  home.writeFile(kIndex, file);
  const auto read = CodexSessionIndex::read(home.path(), kNow);
  ASSERT_TRUE(read);
  const auto got = titles(*read);
  // Only the last 8 MiB: 8388608 / 1000 whole lines; the cut one is skipped.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(CodexSessionIndex::kMaxBytes / 1000));
  const int cut = static_cast<int>((file.size() - CodexSessionIndex::kMaxBytes) / 1000);  // starts before the bound
  EXPECT_EQ(got.count("t" + std::to_string(cut)), 0u);
  for (int i = cut + 1; i < lines; ++i) ASSERT_EQ(got.at("t" + std::to_string(i)), "n" + std::to_string(i));
}

TEST(CodexSessionIndexTest, OnlyARegularFileIsRead) {
  testing::TempHome home;
  EXPECT_FALSE(CodexSessionIndex::read(home.path(), kNow));  // missing
  EXPECT_FALSE(CodexSessionIndex::modificationStamp(home.path()));

  home.writeFile(".codex/real.jsonl", line("a", "x") + "\n");
  // The link's target is a regular file with a valid line, so only the link itself can cause the
  // refusal.
  std::filesystem::create_symlink(home.path() + "/.codex/real.jsonl", home.path() + "/" + kIndex);
  EXPECT_FALSE(CodexSessionIndex::read(home.path(), kNow));
  EXPECT_FALSE(CodexSessionIndex::modificationStamp(home.path()));

  // This deletes the link and not its target. mkfifo fails with EEXIST while the name is still
  // taken.
  std::filesystem::remove(home.path() + "/" + kIndex);
  ASSERT_EQ(::mkfifo((home.path() + "/" + kIndex).c_str(), 0600), 0);  // a read would block
  EXPECT_FALSE(CodexSessionIndex::read(home.path(), kNow));
}

TEST(CodexSessionIndexTest, CacheReadsOnlyAfterAChange) {
  testing::TempHome home;
  const std::string path = home.path() + "/" + kIndex;
  CodexSessionIndexCache cache;
  EXPECT_FALSE(cache.hasRead());
  EXPECT_TRUE(cache.reloadIfModified(home.path(), kNow));  // the first reload always reads
  EXPECT_TRUE(cache.hasRead());
  EXPECT_FALSE(cache.modificationStamp());
  EXPECT_TRUE(cache.summaries().empty());
  EXPECT_FALSE(cache.reloadIfModified(home.path(), kNow));  // still missing

  home.writeFile(kIndex, line("a", "first") + "\n");
  codex_home_fixture::setModified(path, Instant::fromMillis(1'797'000'000'000));
  EXPECT_TRUE(cache.reloadIfModified(home.path(), kNow));
  EXPECT_EQ(titles(cache.summaries()), (std::map<std::string, std::string>{{"a", "first"}}));
  EXPECT_FALSE(cache.reloadIfModified(home.path(), kNow));
  EXPECT_EQ(cache.summaries().size(), 1u);

  // An append within the same clock tick leaves the time as it was.
  home.writeFile(kIndex, joinLines({line("a", "first"), line("a", "second")}));
  // Putting the old time back means that a cache comparing times alone would miss the added line
  // and keep the title "first".
  codex_home_fixture::setModified(path, Instant::fromMillis(1'797'000'000'000));
  EXPECT_TRUE(cache.reloadIfModified(home.path(), kNow));
  EXPECT_EQ(titles(cache.summaries()), (std::map<std::string, std::string>{{"a", "second"}}));

  // Removal is a change too: the reload reports it and drops the old summaries.
  std::filesystem::remove(path);
  EXPECT_TRUE(cache.reloadIfModified(home.path(), kNow));
  EXPECT_TRUE(cache.summaries().empty());
}

}  // namespace
}  // namespace velmoran::catalogs
