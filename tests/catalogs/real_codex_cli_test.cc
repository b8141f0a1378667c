// The catalog readers against the real Codex CLI (the pinned release the
// build installs), offline, with HOME in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalogs/codex_app_server_connection.h"
#include "catalogs/codex_latest_reply_reader.h"
#include "catalogs/codex_peer_fixture.h"
#include "catalogs/codex_turn_retry_client.h"
#include "catalogs/codex_usage_reader.h"
#include "support/temp_home.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::processEnds;

constexpr const char* kUnknownThread = "0199a213-81c0-7800-8aa1-bbab2a035a53";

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
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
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
  auto snapshots = CodexTurnRetryClient::inspect({kUnknownThread}, realCodex(home));
  ASSERT_TRUE(snapshots.ok()) << snapshots.error().detail;
  EXPECT_TRUE(snapshots->empty());

  bool started = false;
  auto retry = CodexTurnRetryClient::runEmptyRetry(kUnknownThread, realCodex(home),
                                                   [&](const std::string&) { started = true; });
  ASSERT_FALSE(retry.ok());
  EXPECT_EQ(retry.error().code, CodexTurnRetryError::Code::Unavailable) << retry.error().detail;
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
  ASSERT_TRUE(c.write({{"id", 1}, {"method", "thread/list"}, {"params", nlohmann::json::object()}}, "thread/list").ok());
  auto list = c.readResponse(1, "thread/list");
  ASSERT_TRUE(list.ok()) << list.error().description();
  EXPECT_EQ((*list)["result"]["data"], nlohmann::json::array());

  const auto members = groupMembers(c.childPid());
  EXPECT_GE(members.size(), 2u);  // node's launcher and the native server
  c.stop();
  for (const int pid : members) EXPECT_TRUE(processEnds(pid, 10000)) << pid;
}

TEST(RealCodexCliTest, KillingTheApplicationSideMidExchangeLeavesNoProcess) {
  testing::TempHome home;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    auto connection = CodexAppServerConnection::start(realCodex(home));
    if (!connection.ok() || !(*connection)->initialize({{"experimentalApi", true}}).ok()) ::_exit(1);
    const int child = (*connection)->childPid();
    (void)!::write(pipeFds[1], &child, sizeof child);
    (void)(*connection)->readResponse(99, "thread/list");  // never answered: blocks until killed
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int child = 0;
  ASSERT_EQ(::read(pipeFds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(pipeFds[0]);
  const auto members = groupMembers(child);
  EXPECT_GE(members.size(), 2u);
  ::kill(app, SIGKILL);
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);
  for (const int pid : members) EXPECT_TRUE(processEnds(pid, 20000)) << pid;
}

}  // namespace
}  // namespace velmoran::catalogs
