/*
 * Checks how a list of agent sessions is filtered, encoded to JSON and read back from disk. Tests
 * build sessions with one helper, pass encoded or hand-written bytes through the fixture, which
 * puts them in a temporary home, and hand the resulting path to the reader. The reader answers
 * with an optional, and the cases separate two outcomes: a file that breaks a limit yields nothing
 * at all, while a session of an unknown provider is dropped and the others survive.
 */
#include "ledger/session_snapshot_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.h"

namespace velmoran::ledger {
namespace {

// Both times are fixed, so a session that loses or alters either one on its way through the file
// no longer equals the one that was encoded.
AgentSession sessionOf(std::string provider, std::string id, AgentSessionState state, bool hidden = false) {
  AgentSession s;
  s.provider = std::move(provider);
  s.sessionID = std::move(id);
  s.title = "t";
  s.state = state;
  s.firstSeenAt = Instant::fromMillis(1'700'000'000'000);
  s.lastActivityAt = Instant::fromMillis(1'700'000'000'500);
  s.isHidden = hidden;
  return s;
}

class SessionSnapshotFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) {
    home_.writeFile("snap.json", bytes);
    return home_.path() + "/snap.json";
  }
  velmoran::testing::TempHome home_;
};

TEST_F(SessionSnapshotFileTest, OnlyHiddenDetectedSessionsAreLeftOut) {
  const std::vector<AgentSession> all = {
      sessionOf("codex", "a", AgentSessionState::Detected, true),
      sessionOf("codex", "b", AgentSessionState::Working, true),
      sessionOf("codex", "c", AgentSessionState::Detected, false),
  };
  // Both conditions must hold for a session to be left out: b is hidden but working, c is detected
  // but visible, and both stay in their input order.
  const auto eligible = SessionSnapshotFile::eligibleSessions(all);
  ASSERT_EQ(eligible.size(), 2u);
  EXPECT_EQ(eligible[0].sessionID, "b");
  EXPECT_EQ(eligible[1].sessionID, "c");
}

TEST_F(SessionSnapshotFileTest, WrittenListReadsBackWhole) {
  auto pinned = sessionOf("deepseek", "p", AgentSessionState::Failed);
  pinned.isPinned = true;
  pinned.errorCode = "provider_error";
  pinned.parentSessionID = "parent";
  const std::vector<AgentSession> list = {pinned, sessionOf("codex", "a", AgentSessionState::Working)};
  const auto back = SessionSnapshotFile::read(write(SessionSnapshotFile::encode(list)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
}

TEST_F(SessionSnapshotFileTest, FilesOutsideTheLimitsAreIgnoredWhole) {
  const std::string one = SessionSnapshotFile::encode({sessionOf("codex", "a", AgentSessionState::Working)});
  // Trailing spaces are legal JSON whitespace, so only the length changes. The size must be at
  // least that of the encoded text, or the unsigned subtraction wraps.
  const auto padded = [&](std::size_t size) { return one + std::string(size - one.size(), ' '); };
  const auto many = [](std::size_t n) {
    std::vector<AgentSession> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(sessionOf("codex", "s" + std::to_string(i), AgentSessionState::Working));
    return SessionSnapshotFile::encode(list);
  };
  // Limits are tested in pairs around the boundary. The 161-byte case puts a valid session first,
  // so its refusal shows that one bad identifier rejects the file and not just its own entry.
  const struct {
    const char* name;
    std::string bytes;
    bool wantRead;
  } cases[] = {
      {"exactly the size limit", padded(SessionSnapshotFile::kMaxFileBytes), true},
      {"one byte over", padded(SessionSnapshotFile::kMaxFileBytes + 1), false},
      {"5000 sessions", many(5000), true},
      {"5001 sessions", many(5001), false},
      {"160-byte identifier",
       SessionSnapshotFile::encode({sessionOf("codex", std::string(160, 'x'), AgentSessionState::Working)}), true},
      {"161-byte identifier",
       SessionSnapshotFile::encode({sessionOf("codex", "ok", AgentSessionState::Working),
                                    sessionOf("codex", std::string(161, 'x'), AgentSessionState::Working)}),
       false},
      {"identifier with a zero-width joiner",
       SessionSnapshotFile::encode({sessionOf("codex", "a\u200Db", AgentSessionState::Working)}), false},
      {"not an array", "{\"sessions\":[]}", false},
      {"session without isPinned", "[{\"provider\":\"codex\"}]", false},
      {"empty array", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionSnapshotFile::read(write(c.bytes)).has_value(), c.wantRead);
  }
}

TEST_F(SessionSnapshotFileTest, SymbolicLinkToAValidSnapshotIsIgnored) {
  const std::string target =
      write(SessionSnapshotFile::encode({sessionOf("codex", "a", AgentSessionState::Working)}));
  const std::string link = home_.path() + "/link.json";
  std::filesystem::create_symlink(target, link);
  // Reading the target directly succeeds, so the refusal of the link comes from its being a link
  // and not from its contents.
  EXPECT_TRUE(SessionSnapshotFile::read(target).has_value());
  EXPECT_FALSE(SessionSnapshotFile::read(link).has_value());
  EXPECT_FALSE(SessionSnapshotFile::read(home_.path() + "/missing.json").has_value());
}

TEST_F(SessionSnapshotFileTest, SessionsOfUnknownProvidersAreDropped) {
  const auto back = SessionSnapshotFile::read(write(SessionSnapshotFile::encode(
      {sessionOf("other", "x", AgentSessionState::Working), sessionOf("codex", "a", AgentSessionState::Working)})));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().provider, "codex");
}

}  // namespace
}  // namespace velmoran::ledger
