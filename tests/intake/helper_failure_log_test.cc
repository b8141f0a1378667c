/*
 * Checks the log in which a helper process notes events it could not deliver, from the appended
 * line to the summary and its status text. append() checks its fields, rotates the file when a new
 * line would not fit, and writes one JSON line; readSummary() reads the current file and its
 * rotation and counts the recent lines by provider and code. The tests work in a temporary home
 * whose run folder must exist first, because append() does not create it. Times are passed in, so
 * the edges of the 24-hour window can be tested to the millisecond.
 */
#include "intake/helper_failure_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/private_files.h"
#include "support/temp_home.h"

namespace velmoran::intake {
namespace {

constexpr Instant kNow = Instant::fromMillis(1'740'816'930'250);

// A file that cannot be opened yields an empty string, which lets a test take a count of 0 before
// the first append.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t lineCount(const std::string& text) {
  std::size_t n = 0;
  // Adds 1 for a line feed and 0 otherwise, so text after the last line feed is not counted as a
  // line.
  for (char c : text) n += c == '\n';
  return n;
}

class HelperFailureLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(PrivateFiles::ensureDirectory(home_.paths().runDirectory()).ok()); }
  std::string logPath() const { return HelperFailureLog::filePath(home_.paths()); }

  testing::TempHome home_;
};

TEST_F(HelperFailureLogTest, AppendsOneCompactLinePerFailureInAPrivateFile) {
  ASSERT_TRUE(HelperFailureLog::append("codex", "Stop", "socket_unavailable:2", logPath(), kNow));
  ASSERT_TRUE(HelperFailureLog::append("workbuddy", "unknown", "projection_failed", logPath(), kNow));
  EXPECT_EQ(contents(logPath()),
            "{\"code\":\"socket_unavailable:2\",\"hook\":\"Stop\",\"provider\":\"codex\",\"ts\":1740816930250}\n"
            "{\"code\":\"projection_failed\",\"hook\":\"unknown\",\"provider\":\"workbuddy\",\"ts\":1740816930250}\n");
  struct stat st{};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be 0600 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HelperFailureLogTest, RefusesFieldsOutsideTheirLimits) {
  struct Case {
    const char* name;
    std::string provider, hook, code;
    bool want;
  };
  // The limits count bytes: 32 for the provider, 64 for the hook and the code, each tested at the
  // limit and one past it. The joiner is three bytes of valid UTF-8, so it is refused for what it
  // is and not for its length.
  const Case kCases[] = {
      {"provider of 32 bytes", std::string(32, 'p'), "h", "c", true},
      {"provider of 33 bytes", std::string(33, 'p'), "h", "c", false},
      {"hook and code of 64 bytes", "codex", std::string(64, 'h'), std::string(64, 'c'), true},
      {"hook of 65 bytes", "codex", std::string(65, 'h'), "c", false},
      {"code of 65 bytes", "codex", "h", std::string(65, 'c'), false},
      {"empty hook", "codex", "", "c", false},
      {"empty code", "codex", "h", "", false},
      {"line break in hook", "codex", "St\nop", "c", false},
      {"zero-width joiner in code", "codex", "h", "c\xE2\x80\x8D", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = lineCount(contents(logPath()));
    EXPECT_EQ(HelperFailureLog::append(c.provider, c.hook, c.code, logPath(), kNow), c.want);
    EXPECT_EQ(lineCount(contents(logPath())), before + (c.want ? 1 : 0));
  }
}

TEST_F(HelperFailureLogTest, WritesNothingWithoutItsFolderOrThroughALink) {
  testing::TempHome empty;
  const std::string missing = HelperFailureLog::filePath(empty.paths());
  EXPECT_FALSE(HelperFailureLog::append("codex", "Stop", "projection_failed", missing, kNow));
  // The refused append must not have made the folder either.
  EXPECT_NE(::access(empty.paths().runDirectory().c_str(), F_OK), 0);

  const std::string target = home_.path() + "/elsewhere";
  home_.writeFile("elsewhere", "mine\n");
  // The link stands where the log would be, so following it would add a line to the file
  // elsewhere.
  ASSERT_EQ(::symlink(target.c_str(), logPath().c_str()), 0);
  EXPECT_FALSE(HelperFailureLog::append("codex", "Stop", "projection_failed", logPath(), kNow));
  EXPECT_EQ(contents(target), "mine\n");
}

TEST_F(HelperFailureLogTest, RotatesOnceWhenALineWouldPassTheLimit) {
  const std::string line =
      "{\"code\":\"projection_failed\",\"hook\":\"Stop\",\"provider\":\"codex\",\"ts\":1740816930250}\n";
  std::string old;
  std::int64_t records = 0;
  // Fills the file with whole records up to 40 bytes below the limit; the next statement pads the
  // rest so that exactly 40 bytes stay free. The line appended below takes 86 bytes, so it cannot
  // fit and the file has to rotate.
  for (; old.size() + line.size() <= HelperFailureLog::kMaxFileBytes - 40; ++records) old += line;
  old.append(HelperFailureLog::kMaxFileBytes - 40 - old.size(), '\n');  // empty lines are skipped
  home_.writeFile(".local/share/Velmoran/run/helper-failures.jsonl", old);
  home_.writeFile(".local/share/Velmoran/run/helper-failures.jsonl.1", "previous rotation\n");

  ASSERT_TRUE(HelperFailureLog::append("codex", "Stop", "socket_unavailable:111", logPath(), kNow));
  // The rotation keeps one old file: the full log takes the place of the previous rotation.
  EXPECT_EQ(contents(HelperFailureLog::rotationPath(logPath())), old);
  EXPECT_EQ(lineCount(contents(logPath())), 1u);

  // The summary joins both files, so the records moved by the rotation still count beside the new
  // line.
  const auto summary = HelperFailureLog::readSummary(logPath(), kNow);
  const std::vector<HelperFailureSummary::Entry> want = {
      {"codex", "projection_failed", records},
      {"codex", "socket_unavailable:111", 1}};
  EXPECT_EQ(summary.entries, want);
}

TEST_F(HelperFailureLogTest, ALogAtTheLimitRotatesAndALargerOneBlocksAppends) {
  // Exactly at the limit the log is still rotated and a new one begun; one byte more, as below,
  // and append() refuses and leaves the file alone.
  home_.writeFile(".local/share/Velmoran/run/helper-failures.jsonl", std::string(HelperFailureLog::kMaxFileBytes, '\n'));
  ASSERT_TRUE(HelperFailureLog::append("codex", "Stop", "projection_failed", logPath(), kNow));
  EXPECT_EQ(lineCount(contents(logPath())), 1u);

  const std::string foreign(HelperFailureLog::kMaxFileBytes + 1, '\n');
  home_.writeFile(".local/share/Velmoran/run/helper-failures.jsonl", foreign);
  EXPECT_FALSE(HelperFailureLog::append("codex", "Stop", "projection_failed", logPath(), kNow));
  EXPECT_EQ(contents(logPath()), foreign);
}

// Helpers of many agents fail at once when the application is not running;
// every one of their lines must arrive whole.
TEST_F(HelperFailureLogTest, ConcurrentWritersLoseNoLine) {
  constexpr int kWriters = 16;
  constexpr int kLinesEach = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kLinesEach; ++i) {
        // Each writer uses its own hook name. Entries are grouped by provider and code, so the 16
        // names still end in one entry of 640.
        EXPECT_TRUE(HelperFailureLog::append("codex", "hook" + std::to_string(w), "projection_failed", logPath(),
                                             kNow));
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto summary = HelperFailureLog::readSummary(logPath(), kNow);
  ASSERT_EQ(summary.entries.size(), 1u);
  EXPECT_EQ(summary.entries[0].count, kWriters * kLinesEach);
}

TEST_F(HelperFailureLogTest, SummaryCountsOnlyTheLast24HoursOfSupportedWellFormedLines) {
  // 86,400,000 ms are 24 h, the oldest time that still counts.
  const Instant dayAgo = Instant::fromMillis(kNow.millis - 86'400'000);
  const auto line = [](const char* provider, const char* code, std::int64_t ts) {
    return "{\"code\":\"" + std::string(code) + "\",\"hook\":\"h\",\"provider\":\"" + provider +
           "\",\"ts\":" + std::to_string(ts) + "}\n";
  };
  std::string log;
  log += line("codex", "socket_unavailable:61", kNow.millis);
  log += line("codex", "socket_unavailable:61", dayAgo.millis);      // exactly 24 h: counted
  log += line("codex", "socket_unavailable:61", dayAgo.millis - 1);  // older: not counted
  log += line("codex", "socket_unavailable:61", kNow.millis + 1);    // future: not counted
  log += line("codex", "projection_failed", kNow.millis);
  log += line("workbuddy", "input_too_large", kNow.millis);
  log += line("antigravity", "projection_failed", kNow.millis);
  log += line("other", "projection_failed", kNow.millis);
  // An empty code is refused by append() and is skipped by the reader too.
  log += line("deepseek", "", kNow.millis);
  log += "{\"code\":\"x\",\"provider\":\"codex\",\"ts\":" + std::to_string(kNow.millis) + "}\n";  // no hook
  log += "{\"code\":\"x\",\"hook\":\"h\",\"provider\":\"codex\",\"ts\":\"1\"}\n";                 // ts as text
  log += "{\"code\":\"half a li";                                                                 // cut line
  home_.writeFile(".local/share/Velmoran/run/helper-failures.jsonl", log);

  const auto summary = HelperFailureLog::readSummary(logPath(), kNow);
  const std::vector<HelperFailureSummary::Entry> want = {
      {"antigravity", "projection_failed", 1},
      {"codex", "projection_failed", 1},
      {"codex", "socket_unavailable:61", 2},
      {"workbuddy", "input_too_large", 1},
  };
  EXPECT_EQ(summary.entries, want);
  // 1 + 1 + 2 + 1; the text for codex below covers its two entries, 1 + 2 = 3.
  EXPECT_EQ(summary.totalCount(), 5);
  EXPECT_EQ(summary.statusText("codex"),
            "最近 24 小时有 3 次事件未送达（原因：projection_failed 1 次、socket_unavailable:61 2 次）");
  EXPECT_EQ(summary.statusText("deepseek"), std::nullopt);

  const auto later = HelperFailureLog::readSummary(logPath(), kNow.plusSeconds(2 * 86400));
  EXPECT_TRUE(later.entries.empty());
  EXPECT_TRUE(HelperFailureLog::readSummary(logPath() + ".missing", kNow).entries.empty());
}

TEST(HelperFailureSummaryTest, EntryJsonNeedsAllThreeKeys) {
  const HelperFailureSummary::Entry entry{"codex", "projection_failed", 3};
  EXPECT_EQ(entry.toJson(), nlohmann::json::parse(R"({"provider":"codex","code":"projection_failed","count":3})"));
  EXPECT_EQ(HelperFailureSummary::Entry::fromJson(entry.toJson()), entry);
  EXPECT_EQ(HelperFailureSummary::Entry::fromJson(nlohmann::json::parse(R"({"provider":"codex","code":"x"})")),
            std::nullopt);
  // The count has to be a number: the text "3" is not converted.
  EXPECT_EQ(HelperFailureSummary::Entry::fromJson(
                nlohmann::json::parse(R"({"provider":"codex","code":"x","count":"3"})")),
            std::nullopt);
}

TEST(HelperFailureCodesTest, SocketErrorsAndApprovalOutcome) {
  struct Case {
    UnixSocketError::Code code;
    int errorNumber;
    int want;
  };
  // A System error passes its error number through. The other codes carry 0 here and map to fixed
  // numbers, 22 being shared by two of them.
  const Case kCases[] = {
      {UnixSocketError::Code::System, ENOENT, 2},
      {UnixSocketError::Code::System, ECONNREFUSED, ECONNREFUSED},
      {UnixSocketError::Code::InvalidPath, 0, 22},
      {UnixSocketError::Code::AlreadyListening, 0, 22},
      {UnixSocketError::Code::MessageTooLarge, 0, 40},
  };
  for (const auto& c : kCases) {
    UnixSocketError error;
    error.code = c.code;
    error.errorNumber = c.errorNumber;
    EXPECT_EQ(HelperFailureLog::socketErrorCode(error), c.want);
  }
  // No code means there is nothing to log; false yields the code that the helper writes when a
  // permission request goes unanswered.
  EXPECT_EQ(HookFailurePolicy::approvalNoResponseCode(true), std::nullopt);
  EXPECT_EQ(HookFailurePolicy::approvalNoResponseCode(false), "approval_no_response");
}

}  // namespace
}  // namespace velmoran::intake
