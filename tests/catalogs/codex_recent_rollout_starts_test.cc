/*
 * Writes rollout files with chosen contents and modification times into a temporary home and
 * checks which of them yield a session-start event. A start needs a suitable path, a recent file,
 * an accepted source and a turn that began within the last six hours and has not ended. The events
 * are also pinned byte for byte, because finding the same start twice must produce the same event.
 * Time is passed in as a fixed instant, so no check depends on the real clock.
 */
#include "catalogs/codex_recent_rollout_starts.h"

#include <gtest/gtest.h>

#include "catalogs/codex_home_fixture.h"
#include "support/temp_home.h"

namespace velmoran::catalogs {
namespace {

using codex_home_fixture::eventLine;
using codex_home_fixture::joinLines;
using codex_home_fixture::metaLine;
using codex_home_fixture::setModified;

// 2026-12-14T17:40:00Z; the ages in the cases below are counted back from here.
constexpr Instant kNow = Instant::fromMillis(1'797'270'000'000);

// A rollout under ~/.codex/sessions, modified at `modified`.
void writeRollout(const testing::TempHome& home, const std::string& relative, const std::vector<std::string>& lines,
                  Instant modified = kNow) {
  // Write first, then set the time: writing the file would otherwise replace the chosen
  // modification time with the real one.
  home.writeFile(".codex/" + relative, joinLines(lines));
  setModified(home.path() + "/.codex/" + relative, modified);
}

TEST(CodexRecentRolloutStartsTest, TheEventIdentifierIsByteExact) {
  // The identifier hashes only the session and turn, so the instant passed here does not affect
  // it.
  const auto event = CodexRecentRolloutStarts::startEvent("s1", "turn-1", kNow);
  // sha256 of {"session_id":"s1","turn_id":"turn-1"}.
  EXPECT_EQ(event.eventID,
            "rollout-start-sha256:acc9297c677af7f4194485bcf98d46a53aa34569de944a48b8b66aea087760ef");
  // 21 characters of prefix up to and including the colon, plus 64 hex digits.
  EXPECT_EQ(event.eventID.size(), 85u);
  // The payload is empty, as checked below, so this digest does not vary with the session or turn.
  EXPECT_EQ(event.payloadDigest, "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(event.provider, "codex");
  EXPECT_EQ(event.source, "rollout");
  EXPECT_EQ(event.type, ledger::AgentEventType::SessionStarted);
  EXPECT_TRUE(event.payload.empty());
  EXPECT_FALSE(event.parentSessionID || event.projectName || event.cwdDigest);
}

TEST(CodexRecentRolloutStartsTest, WhichFilesGiveAStart) {
  // One minute old, well inside the window, so a refused case that uses it is refused for the
  // reason it is named after.
  const Instant started = kNow.plusSeconds(-60);
  // Six hours are 21600 s and the cutoff itself is still accepted: a start 21600 s old counts, one
  // 21601 s old does not. The age of the file and the age of the start are tested separately,
  // since either can rule a file out. A token_count after the start leaves the turn running; a
  // task_complete ends it.
  const struct {
    const char* name;
    std::string relative;
    std::vector<std::string> lines;
    Instant modified;
    bool wantStart;
  } kCases[] = {
      {"a running turn", "sessions/2026/12/14/rollout-a.jsonl",
       {metaLine("s"), eventLine("task_started", started), eventLine("token_count", started)}, kNow, true},
      {"turn_started counts", "sessions/rollout-a.jsonl", {metaLine("s"), eventLine("turn_started", started)}, kNow,
       true},
      {"source cli", "sessions/rollout-a.jsonl", {metaLine("s", "cli"), eventLine("task_started", started)}, kNow,
       true},
      {"ended turn", "sessions/rollout-a.jsonl",
       {metaLine("s"), eventLine("task_started", started), eventLine("task_complete", started)}, kNow, false},
      {"start older than six hours", "sessions/rollout-a.jsonl",
       {metaLine("s"), eventLine("task_started", kNow.plusSeconds(-21601))}, kNow, false},
      {"start at the cutoff", "sessions/rollout-a.jsonl",
       {metaLine("s"), eventLine("task_started", kNow.plusSeconds(-21600))}, kNow, true},
      {"start after now", "sessions/rollout-a.jsonl", {metaLine("s"), eventLine("task_started", kNow.plusSeconds(1))},
       kNow, false},
      {"file older than six hours", "sessions/rollout-a.jsonl", {metaLine("s"), eventLine("task_started", started)},
       kNow.plusSeconds(-21601), false},
      {"source exec", "sessions/rollout-a.jsonl", {metaLine("s", "exec"), eventLine("task_started", started)}, kNow,
       false},
      {"unsafe turn id", "sessions/rollout-a.jsonl", {metaLine("s"), eventLine("task_started", started, "t/1")},
       kNow, false},
      {"no turn id", "sessions/rollout-a.jsonl",
       {metaLine("s"), R"({"timestamp":")" + Iso8601::format(started) + R"(","type":"event_msg","payload":{"type":"task_started"}})"},
       kNow, false},
      {"not named rollout-", "sessions/other-a.jsonl", {metaLine("s"), eventLine("task_started", started)}, kNow,
       false},
      {"hidden folder", "sessions/.tmp/rollout-a.jsonl", {metaLine("s"), eventLine("task_started", started)}, kNow,
       false},
      {"archived", "archived_sessions/rollout-a.jsonl", {metaLine("s"), eventLine("task_started", started)}, kNow,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case, so a file from an earlier case cannot add an event to this one.
    testing::TempHome home;
    writeRollout(home, c.relative, c.lines, c.modified);
    const auto events = CodexRecentRolloutStarts::read(home.path(), kNow);
    // Must be an ASSERT: events[0] below may be read only once the size is known.
    ASSERT_EQ(events.size(), c.wantStart ? 1u : 0u);
    if (c.wantStart) {
      // The event's own time is handed back in, so this compares the identifiers and fixed fields
      // but not occurredAt.
      EXPECT_EQ(events[0], CodexRecentRolloutStarts::startEvent("s", "turn-1", events[0].occurredAt));
    }
  }
}

TEST(CodexRecentRolloutStartsTest, OnlyTheNewest24FilesAreRead) {
  testing::TempHome home;
  for (int i = 0; i < 30; ++i) {
    const std::string id = "s" + std::to_string(i);
    // The starts share one time and only the file times differ, s0 being the newest and each later
    // one a second older. The order of the result must therefore come from the modification times.
    writeRollout(home, "sessions/rollout-" + id + ".jsonl", {metaLine(id), eventLine("task_started", kNow.plusSeconds(-100))},
                 kNow.plusSeconds(-i));
  }
  const auto events = CodexRecentRolloutStarts::read(home.path(), kNow);
  ASSERT_EQ(events.size(), 24u);
  // Newest first, with s24 to s29 left out. Sorting by name would fail here, since it puts s10
  // before s2.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(events[i].sessionID, "s" + std::to_string(i));
  // The same start found again is the same event.
  EXPECT_EQ(CodexRecentRolloutStarts::read(home.path(), kNow), events);
}

}  // namespace
}  // namespace velmoran::catalogs
