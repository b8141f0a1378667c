/*
 * Checks how the end of a turn is read from the tail of a rollout file and turned into terminal
 * evidence for a session. Single files come first: which last event counts, and which sizes and
 * file kinds are refused. Then whole homes are searched by session identifier through a path
 * cache, whose scan count shows when the folders were really walked. The final cases add evidence
 * from catalog threads and two requests running at once on the same cache.
 */
#include "catalogs/codex_rollout_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "catalogs/codex_home_fixture.h"
#include "support/temp_home.h"

namespace velmoran::catalogs {
namespace {

using codex_home_fixture::eventLine;
using codex_home_fixture::joinLines;
using codex_home_fixture::metaLine;
using ledger::CodexTerminalEvidence;

// The 250 ms are deliberate: the expected evidence carries them, so a reader that dropped the
// fraction of a second would fail.
constexpr Instant kT = Instant::fromMillis(1'797'270'000'250);
constexpr const char* kID = "0199a213-81c0-7800-8aa1-bbab2a035a53";

// An array of `count` zeros: as many values beside the array itself.
std::string zeros(std::size_t count) {
  // zeros(3) gives "[0,0,0]" and zeros(0) gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

std::string responseItem() {
  // A record that is not an event message, stamped later than kT. It may follow the end of a turn
  // without hiding it.
  return R"({"timestamp":"2026-12-14T18:00:01.100Z","type":"response_item","payload":{"type":"message","role":"assistant"}})";
}

TEST(CodexRolloutLifecycleTest, EvidenceOfOneFile) {
  const auto evidence = [](const char* result, const char* kind) {
    // Wrapped in an optional so that it has the same type as the `want` column, where nullopt
    // means no evidence.
    return std::optional(CodexTerminalEvidence{kID, result, kT, "rollout", kind});
  };
  // The last event message decides. A start or a token_count after task_complete therefore leaves
  // no evidence, while a response_item is passed over. A last line that is cut off, lacks its time
  // or has a mistyped turn id also gives nothing; the reader does not fall back to the good end
  // before it. In the budget case the zeros alone use up kMaxLineValues, so the array and the
  // fields around it push the line over.
  const struct {
    const char* name;
    std::vector<std::string> tail;
    std::optional<CodexTerminalEvidence> want;
  } kCases[] = {
      {"task_complete", {eventLine("task_started", kT), eventLine("task_complete", kT)},
       evidence("completed", "task_complete")},
      {"turn_complete and turn_completed", {eventLine("turn_completed", kT)}, evidence("completed", "turn_completed")},
      {"aborted", {eventLine("turn_aborted", kT)}, evidence("cancelled", "turn_aborted")},
      {"task_failed", {eventLine("task_failed", kT)}, evidence("failed", "task_failed")},
      {"turn_failed", {eventLine("turn_failed", kT)}, evidence("failed", "turn_failed")},
      {"a start is no end", {eventLine("task_complete", kT), eventLine("turn_started", kT)}, std::nullopt},
      {"a later event message of another kind", {eventLine("task_complete", kT), eventLine("token_count", kT)},
       std::nullopt},
      {"a later record of another type", {eventLine("task_complete", kT), responseItem()},
       evidence("completed", "task_complete")},
      {"record type event", {R"({"timestamp":")" + Iso8601::format(kT) + R"(","type":"event","payload":{"type":"turn_complete"}})"},
       evidence("completed", "turn_complete")},
      {"event_type read when type is absent",
       {R"({"timestamp":")" + Iso8601::format(kT) + R"(","type":"event_msg","payload":{"event_type":"task_complete"}})"},
       evidence("completed", "task_complete")},
      {"time without fraction",
       {R"({"timestamp":"2026-12-14T18:00:00Z","type":"event_msg","payload":{"type":"task_complete"}})"},
       CodexTerminalEvidence{kID, "completed", Instant::fromMillis(1'797'271'200'000), "rollout", "task_complete"}},
      {"a lifecycle line without time", {eventLine("task_complete", kT), R"({"type":"event_msg","payload":{"type":"task_complete"}})"},
       std::nullopt},
      {"an undecodable last line", {eventLine("task_complete", kT), R"({"type":"event_msg","payl)"}, std::nullopt},
      {"a mistyped turn id", {R"({"timestamp":"2026-12-14T18:00:00Z","type":"event_msg","payload":{"type":"task_complete","turn_id":7}})"},
       std::nullopt},
      {"no events", {metaLine(kID)}, std::nullopt},
      {"a lifecycle line over the value budget does not decode",
       {R"({"timestamp":"2026-12-14T18:00:00Z","type":"event_msg","payload":{"type":"task_complete","pad":)" +
        zeros(CodexRolloutLifecycle::kMaxLineValues) + "}}"},
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    // Each tail follows a session line naming kID, the same identifier that is asked for below.
    std::vector<std::string> lines = {metaLine(kID)};
    lines.insert(lines.end(), c.tail.begin(), c.tail.end());
    home.writeFile("r.jsonl", joinLines(lines));
    EXPECT_EQ(CodexRolloutLifecycle::evidenceOfFile(home.path() + "/r.jsonl", kID), c.want);
  }
}

TEST(CodexRolloutLifecycleTest, TailAndSizeLimits) {
  testing::TempHome home;
  const std::string path = home.path() + "/r.jsonl";
  // A first line that is itself the lifecycle event, padded so the file is
  // exactly 1 MiB: read from its start.
  std::string first = eventLine("task_complete", kT);
  // Opening and closing halves of a valid response_item record, so the padding decodes and does
  // not hide the event before it.
  const std::string padOpen = R"({"type":"response_item","pad":")", padClose = "\"}";
  // The 2 is for the two newlines added in `exact`; with the sizes of the event and both halves
  // taken off as well, the p's fill what is left of kTailBytes.
  const std::string pad = padOpen +
                          std::string(CodexRolloutLifecycle::kTailBytes - first.size() - 2 - padOpen.size() - padClose.size(), 'p') +
                          padClose;
  const std::string exact = first + "\n" + pad + "\n";
  // If the padding were off by one, the two checks that follow would no longer sit on either side
  // of the limit.
  ASSERT_EQ(exact.size(), CodexRolloutLifecycle::kTailBytes);
  home.writeFile("r.jsonl", exact);
  EXPECT_TRUE(CodexRolloutLifecycle::readLifecycle(path, true));
  // One byte longer: the first line is cut by the tail's start and dropped.
  home.writeFile("r.jsonl", "x" + exact);
  // The last 1 MiB of this file is again the complete text of `exact`, event included. A reader
  // that kept the first line of a tail starting mid-file would still find an end here.
  EXPECT_FALSE(CodexRolloutLifecycle::readLifecycle(path, true));

  // 64 MiB is still read; one byte more is not.
  const std::string end = "\n" + eventLine("task_complete", kT) + "\n";
  std::filesystem::resize_file(path, 0);
  {
    // Blanks up to the limit less the length of `end`, so the file is exactly kMaxRolloutFileBytes
    // long with the event last. The inner block frees this large string before the test goes on.
    std::string big(CodexRolloutPathCache::kMaxRolloutFileBytes - end.size(), ' ');
    home.writeFile("r.jsonl", big + end);
  }
  EXPECT_TRUE(CodexRolloutLifecycle::readLifecycle(path, true));
  // Growing the file appends one zero byte, which avoids writing all 64 MiB again.
  std::filesystem::resize_file(path, CodexRolloutPathCache::kMaxRolloutFileBytes + 1);
  EXPECT_FALSE(CodexRolloutLifecycle::readLifecycle(path, true));

  // Links and FIFOs are refused without blocking.
  home.writeFile("small.jsonl", end);
  // The target is a regular file that holds a completed turn, so following the link would give a
  // result.
  std::filesystem::create_symlink(home.path() + "/small.jsonl", home.path() + "/link.jsonl");
  EXPECT_FALSE(CodexRolloutLifecycle::readLifecycle(home.path() + "/link.jsonl", true));
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test at
  // the next line.
  ASSERT_EQ(::mkfifo((home.path() + "/fifo.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(CodexRolloutLifecycle::readLifecycle(home.path() + "/fifo.jsonl", true));
}

TEST(CodexRolloutLifecycleTest, RolloutEvidenceForSessions) {
  testing::TempHome home;
  home.writeFile(".codex/sessions/2026/12/14/rollout-2026-12-14T18-00-00-" + std::string(kID) + ".jsonl",
                 joinLines({metaLine(kID), eventLine("task_complete", kT)}));
  // The file name ends in "swapped" but the first line names another session, so a search for
  // "swapped" must not take over its task_complete.
  home.writeFile(".codex/sessions/2026/12/14/rollout-2026-12-14T18-00-00-swapped.jsonl",
                 joinLines({metaLine("someone-else"), eventLine("task_complete", kT)}));
  CodexRolloutPathCache cache;

  // Unsafe identifiers never cause a walk.
  EXPECT_TRUE(CodexRolloutLifecycle::rolloutEvidence(home.path(), {"", std::string(161, 'a'), "a/b"}, cache, kT)
                  .empty());
  EXPECT_TRUE(CodexRolloutLifecycle::rolloutEvidence(home.path(), {}, cache, kT).empty());
  // Neither the unusable identifiers nor the empty list reached the folders.
  EXPECT_EQ(cache.scanCount(), 0);

  // kID is asked for twice yet gives one piece of evidence, and "swapped" gives none. One walk
  // serves all the identifiers of a call.
  const auto got = CodexRolloutLifecycle::rolloutEvidence(home.path(), {kID, kID, "swapped"}, cache, kT);
  EXPECT_EQ(got, (std::vector<CodexTerminalEvidence>{{kID, "completed", kT, "rollout", "task_complete"}}));
  EXPECT_EQ(cache.scanCount(), 1);

  // The catalog covers "idle", "completed" and "closed" threads without a file read.
  ledger::CodexThreadSummary idle{kID, "t", {}, {}, kT, kT.plusSeconds(5), "idle"};
  // An active thread has not ended and contributes nothing.
  ledger::CodexThreadSummary active{"b", "t", {}, {}, kT, kT, "active"};
  const auto both = CodexRolloutLifecycle::terminalEvidence({idle, active}, {kID}, home.path(), kT);
  EXPECT_EQ(both, (std::vector<CodexTerminalEvidence>{{kID, "completed", kT.plusSeconds(5), "catalog", "idle"}}));
}

TEST(CodexRolloutLifecycleTest, OverlappingRequestsShareOneCache) {
  testing::TempHome home;
  home.writeFile(".codex/sessions/rollout-x-" + std::string(kID) + ".jsonl",
                 joinLines({metaLine(kID), eventLine("turn_aborted", kT)}));
  CodexRolloutPathCache cache;
  const auto request = [&] { return CodexRolloutLifecycle::rolloutEvidence(home.path(), {kID}, cache, kT); };
  // std::launch::async forces a real thread; a deferred task would never report ready to wait_for.
  // These futures also wait for their threads when destroyed, and being declared after `home` and
  // `cache` they are destroyed first, so both outlive the threads.
  auto first = std::async(std::launch::async, request);
  auto second = std::async(std::launch::async, request);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::vector<CodexTerminalEvidence> want = {{kID, "cancelled", kT, "rollout", "turn_aborted"}};
  EXPECT_EQ(first.get(), want);
  EXPECT_EQ(second.get(), want);
  EXPECT_GE(cache.scanCount(), 1);  // both may have walked; the later result wins
  // At most one walk per request.
  EXPECT_LE(cache.scanCount(), 2);
}

}  // namespace
}  // namespace velmoran::catalogs
