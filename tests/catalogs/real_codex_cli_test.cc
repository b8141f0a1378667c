// The catalog readers against the real Codex CLI (the pinned release the
// build installs), offline, with HOME in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog_loop_fixture.h"
#include "catalogs/codex_app_server_connection.h"
#include "catalogs/codex_monitor.h"
#include "catalogs/codex_latest_reply_reader.h"
#include "catalogs/codex_home_fixture.h"
#include "catalogs/codex_peer_fixture.h"
#include "catalogs/codex_recent_rollout_starts.h"
#include "catalogs/codex_rollout_lifecycle.h"
#include "catalogs/codex_thread_catalog_reader.h"
#include "catalogs/codex_turn_retry_client.h"
#include "catalogs/codex_usage_reader.h"
#include "support/temp_home.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::processEnds;

// No session in a fresh temporary home has this id; the rollout tests below write a file for it
// and so make it known.
constexpr const char* kUnknownThread = "0199a213-81c0-7800-8aa1-bbab2a035a53";

// The executable comes from the build, while home and temporary folder both lie in the test's own
// folder, so a developer's sign-in and sessions do not affect the results. The default of 60 s
// leaves room for a slow start of the real program.
CodexAppServerConnection::Options realCodex(const testing::TempHome& home, double timeout = 60) {
  CodexAppServerConnection::Options options;
  options.executable = VELMORAN_CODEX_CLI;
  options.home = home.path();
  options.path = "/usr/bin:/bin";  // Debian's node
  options.applicationPATH = std::nullopt;
  options.applicationTMPDIR = home.path();
  options.timeoutSeconds = timeout;
  return options;
}

// Every process whose group is `pgid` (the launcher and the native server).
std::vector<int> groupMembers(int pgid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc have purely numeric names; everything else there is skipped, which
    // also keeps std::stoi below from throwing on a name.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the directory listing and this read, so a missing stat file is no
    // error.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so fields are counted from the last one. For "12 (a) b) S 1 12" the rest is "S 1 12": state
    // S, parent 1, group 12.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    // A zombie has already ended and merely waits to be reaped, so it does not count as a live
    // member.
    if (group == pgid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

TEST(RealCodexCliTest, QuotaWithoutSignInIsAuthenticationRequired) {
  testing::TempHome home;
  auto snapshot = CodexUsageReader::read(realCodex(home));
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error().code, CodexUsageReaderError::Code::AuthenticationRequired) << snapshot.error().detail;
}

TEST(RealCodexCliTest, UnknownThreadsGiveNoTurnAndNoRetry) {
  testing::TempHome home;
  // Inspecting an unknown thread succeeds with an empty result, whereas the retry and the reply
  // reader below report an error for the same id.
  auto snapshots = CodexTurnRetryClient::inspect({kUnknownThread}, realCodex(home));
  ASSERT_TRUE(snapshots.ok()) << snapshots.error().detail;
  EXPECT_TRUE(snapshots->empty());

  bool started = false;
  auto retry = CodexTurnRetryClient::runEmptyRetry(kUnknownThread, realCodex(home),
                                                   [&](const std::string&) { started = true; });
  ASSERT_FALSE(retry.ok());
  EXPECT_EQ(retry.error().code, CodexTurnRetryError::Code::Unavailable) << retry.error().detail;
  // The callback must stay silent when no turn began, or a caller would take the failed retry for
  // a running one.
  EXPECT_FALSE(started);

  auto reply = CodexLatestReplyReader::read(kUnknownThread, realCodex(home));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, CodexLatestReplyReaderError::Code::SessionUnavailable) << reply.error().detail;
}

TEST(RealCodexCliTest, HandshakeOnceAndStopLeavesNoProcess) {
  testing::TempHome home;
  auto connection = CodexAppServerConnection::start(realCodex(home));
  ASSERT_TRUE(connection.ok()) << connection.error().description();
  auto& c = **connection;
  ASSERT_TRUE(c.initialize({{"experimentalApi", true}}).ok());
  // A second initialize is ours to skip: the server would refuse it.
  ASSERT_TRUE(c.initialize({{"experimentalApi", true}}).ok());
  // A real request after the double initialize shows that the connection still works; the response
  // is then picked by the same id, 1.
  ASSERT_TRUE(c.write({{"id", 1}, {"method", "thread/list"}, {"params", nlohmann::json::object()}}, "thread/list").ok());
  auto list = c.readResponse(1, "thread/list");
  ASSERT_TRUE(list.ok()) << list.error().description();
  EXPECT_EQ((*list)["result"]["data"], nlohmann::json::array());

  // The child's pid serves as the group id, since the child leads its own process group. The
  // members are collected before stop, because afterwards /proc could no longer tell which pids
  // belonged to it.
  const auto members = groupMembers(c.childPid());
  EXPECT_GE(members.size(), 2u);  // node's launcher and the native server
  c.stop();
  for (const int pid : members) EXPECT_TRUE(processEnds(pid, 10000)) << pid;
}

TEST(RealCodexCliTest, KillingTheApplicationSideMidExchangeLeavesNoProcess) {
  testing::TempHome home;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The forked process plays the application, so that it can be killed without taking the test
  // runner along.
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    auto connection = CodexAppServerConnection::start(realCodex(home));
    // _exit leaves without running the exit handlers and static destructors inherited from the
    // test runner. It also closes the pipe, so the parent's read sees the end of the data and its
    // assertion fails.
    if (!connection.ok() || !(*connection)->initialize({{"experimentalApi", true}}).ok()) ::_exit(1);
    const int child = (*connection)->childPid();
    (void)!::write(pipeFds[1], &child, sizeof child);
    (void)(*connection)->readResponse(99, "thread/list");  // never answered: blocks until killed
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int child = 0;
  // The pid arrives after the handshake, so the server is known to be up by now. This read can end
  // on a failed child because the parent has closed its own copy of the write end; with that open
  // it would block forever.
  ASSERT_EQ(::read(pipeFds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(pipeFds[0]);
  const auto members = groupMembers(child);
  EXPECT_GE(members.size(), 2u);
  ::kill(app, SIGKILL);
  // SIGKILL gives the application no chance to run cleanup code, so the processes checked next
  // must end without its help. Reaping it here leaves no zombie behind.
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);
  for (const int pid : members) EXPECT_TRUE(processEnds(pid, 20000)) << pid;
}

TEST(RealCodexCliTest, ThreadCatalogOfAnEmptyHome) {
  testing::TempHome home;
  auto result = CodexThreadCatalogReader::readWithFallback({}, realCodex(home), Instant::fromMillis(0));
  ASSERT_TRUE(result.ok()) << result.error().description() << " " << result.error().detail;
  // The source is checked because readWithFallback can also succeed without the server, which
  // would make an empty list prove little. An empty home still costs one page request.
  EXPECT_EQ(result->source, CodexThreadCatalogReadResult::Source::AppServer);
  EXPECT_EQ(result->pagesRead, 1);
  EXPECT_TRUE(result->summaries.empty());
  EXPECT_TRUE(result->indexOnlySummaries.empty());
}

// A rollout written in the CLI's own format is what the CLI lists, what ends
// the session by evidence, and, while its turn runs, a recent start.
TEST(RealCodexCliTest, RolloutFilesInTheCliFormat) {
  using namespace codex_home_fixture;
  testing::TempHome home;
  // A fixed time, 18:13:20 UTC on the day named in the folder path, keeps the expected values
  // exact; the turn starts 60 s earlier, at 18:12:20.
  const Instant now = Instant::fromMillis(1'797'272'000'000);
  const Instant started = now.plusSeconds(-60);
  const std::string file = ".codex/sessions/2026/12/14/rollout-2026-12-14T18-00-00-" + std::string(kUnknownThread) + ".jsonl";
  // Four lines: the session's meta line, the start of the turn, and the user's message in two
  // forms, as a response item and as an event. Adjacent string literals without a comma between
  // them form one line.
  const std::vector<std::string> turn = {
      metaLine(kUnknownThread), eventLine("task_started", started),
      R"({"timestamp":"2026-12-14T18:00:01.100Z","type":"response_item","payload":{"type":"message","role":"user",)"
      R"("content":[{"type":"input_text","text":"hello there"}]}})",
      R"({"timestamp":"2026-12-14T18:00:01.200Z","type":"event_msg","payload":{"type":"user_message","message":"hello there","images":[]}})"};
  home.writeFile(file, joinLines(turn));
  home.writeFile(".codex/session_index.jsonl",
                 R"({"id":")" + std::string(kUnknownThread) + R"(","thread_name":"Fix the build","updated_at":"2026-12-14T18:00:03Z"})" "\n");

  auto listed = CodexThreadCatalogReader::readWithFallback({}, realCodex(home), now);
  ASSERT_TRUE(listed.ok()) << listed.error().description() << " " << listed.error().detail;
  ASSERT_EQ(listed->summaries.size(), 1u);
  const auto& thread = listed->summaries[0];
  EXPECT_EQ(thread.sessionID, kUnknownThread);
  EXPECT_EQ(thread.title, "Fix the build");  // unnamed in the list: the index names it
  EXPECT_EQ(thread.recentPreview, "hello there");
  EXPECT_EQ(thread.projectName, "p");
  // The turn is still open in the file, yet the listing says notLoaded, so the listing alone does
  // not show that a session is working.
  EXPECT_EQ(thread.activityStatus, "notLoaded");
  EXPECT_TRUE(listed->indexOnlySummaries.empty());

  // Writing the file stamped it with the machine's clock; this moves its modification time to the
  // test's fixed now, which the reader receives as well.
  setModified(home.path() + "/" + file, now);
  const auto starts = CodexRecentRolloutStarts::read(home.path(), now);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], CodexRecentRolloutStarts::startEvent(kUnknownThread, "turn-1", started));

  // The file is rewritten whole with a fifth line that closes the turn, and the evidence must
  // carry that line's time and event name.
  auto ended = turn;
  ended.push_back(eventLine("task_complete", now));
  home.writeFile(file, joinLines(ended));
  CodexRolloutPathCache cache;
  EXPECT_EQ(CodexRolloutLifecycle::rolloutEvidence(home.path(), {kUnknownThread}, cache, now),
            (std::vector<ledger::CodexTerminalEvidence>{{kUnknownThread, "completed", now, "rollout", "task_complete"}}));
  EXPECT_TRUE(CodexRecentRolloutStarts::read(home.path(), now).empty());
}

// One monitoring cycle through the real CLI: the rollout's running turn
// becomes a working session named from the index, the listing merges its
// thread and preview, and the turn's end in the file ends the session.
TEST(RealCodexCliTest, AMonitoringCycleEndsWithTheLedgerRows) {
  using namespace codex_home_fixture;
  testing::TempHome home;
  catalog_loop_fixture::LoopRig rig(home.path());
  const Instant now = Instant::fromMillis(1'797'272'000'000);
  // The monitor takes its time from the rig, so the fake clock has to match the times in the
  // rollout before the first cycle runs.
  rig.scheduler.fakeClock().set(now);
  const std::string file = ".codex/sessions/2026/12/14/rollout-2026-12-14T18-00-00-" + std::string(kUnknownThread) + ".jsonl";
  std::vector<std::string> turn = {
      metaLine(kUnknownThread), eventLine("task_started", now.plusSeconds(-60)),
      R"({"timestamp":"2026-12-14T18:00:01.100Z","type":"response_item","payload":{"type":"message","role":"user",)"
      R"("content":[{"type":"input_text","text":"hello there"}]}})",
      R"({"timestamp":"2026-12-14T18:00:01.200Z","type":"event_msg","payload":{"type":"user_message","message":"hello there","images":[]}})"};
  home.writeFile(file, joinLines(turn));
  setModified(home.path() + "/" + file, now);
  home.writeFile(".codex/session_index.jsonl",
                 R"({"id":")" + std::string(kUnknownThread) + R"(","thread_name":"Fix the build"})" "\n");

  CodexMonitor monitor(rig.context(), realCodex(home));
  monitor.runCycle();
  // runCycle hands work to the rig's scheduler; the session, health text and preview are there to
  // check once it has settled.
  rig.settle();
  const auto* session = rig.host.session("codex", kUnknownThread);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->state, ledger::AgentSessionState::Working);
  EXPECT_EQ(session->title, "Fix the build");
  EXPECT_EQ(rig.host.health["codex"], "会话目录读取正常");
  EXPECT_EQ(rig.host.previews["codex:" + std::string(kUnknownThread)], "hello there");
  // Equal to the fake clock's now, which shows that the full listing ran in this cycle.
  EXPECT_EQ(monitor.schedule().lastFullDirectorySyncAt, now);

  turn.push_back(eventLine("task_complete", now.plusSeconds(10)));
  home.writeFile(file, joinLines(turn));
  // The turn ends 10 s after now and the clock moves on by 30 s, so the end lies 20 s in the past
  // when the second cycle reads it.
  rig.scheduler.fakeClock().advance(30);
  monitor.runCycle();
  rig.settle();
  // Rows are read back from the ledger itself rather than from the host's copy. A single row shows
  // that rollout and listing were merged under one id, and the title from the index has survived
  // the change of state.
  const auto stored = rig.onLedger([](ledger::SQLiteStore& ledger) { return ledger.sessions(); });
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().sessionID, kUnknownThread);
  EXPECT_EQ(stored->front().state, ledger::AgentSessionState::Completed);
  EXPECT_EQ(stored->front().title, "Fix the build");
  EXPECT_TRUE(rig.host.notices.empty());
}

}  // namespace
}  // namespace velmoran::catalogs
