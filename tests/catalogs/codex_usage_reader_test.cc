/*
 * Checks how CodexUsageReader::read turns the app-server's answers into a snapshot of remaining
 * quota or an error code. Each FakeCodexHome holds a script that a fake codex process acts out,
 * and a log of the lines that process received. A test therefore writes the script first, then
 * calls read with the home's options, and looks at the result or at the logged requests
 * afterwards. The last test starts no process and compares the description of each error code with
 * its exact text.
 */
#include "catalogs/codex_usage_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogs/codex_peer_fixture.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::kInitializedNotification;
using codex_peer_fixture::kInitializeResponse;
using Code = CodexUsageReaderError::Code;

// Compared with the logged line as text, not as parsed JSON, so a change in key order or spacing
// fails the test too.
const std::string kQuotaInitialize =
    R"({"id":0,"method":"initialize","params":{"capabilities":{"explicitGatewayOauth":true},)"
    R"("clientInfo":{"name":"velmoran","title":"Velmoran","version":"0.1.0"}}})";
// The raw string keeps the backslashes: the slashes in the method name are expected on the wire in
// their escaped form, which JSON reads as plain slashes.
const std::string kRateLimitsRequest =
    R"({"id":1,"method":"account\/rateLimits\/read","params":{"excludeResetCreditDetails":true}})";

// The first expect takes the initialize request, the next two take the initialized notification
// and the rate limit request. What the caller adds runs after the quota request has arrived, so an
// answer with id 1 never precedes its question.
std::vector<std::string> quotaScript(std::vector<std::string> afterRequest) {
  std::vector<std::string> lines = {"expect", "send " + kInitializeResponse, "expect", "expect"};
  lines.insert(lines.end(), afterRequest.begin(), afterRequest.end());
  return lines;
}

TEST(CodexUsageReaderTest, ReadsTheRateLimitsWithTheExactRequests) {
  FakeCodexHome home;
  home.script(quotaScript(
      {R"(send {"id":1,"result":{"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300}}}})"}));
  auto snapshot = CodexUsageReader::read(home.options());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().description();
  // The server reports use and the snapshot holds what is left: 100 - 25 = 75.
  EXPECT_EQ(snapshot->primaryRemainingPercent, 75);
  EXPECT_EQ(snapshot->primaryWindowDurationMinutes, 300);
  EXPECT_FALSE(snapshot->secondaryRemainingPercent);
  EXPECT_EQ(home.received(), (std::vector<std::string>{kQuotaInitialize, kInitializedNotification, kRateLimitsRequest}));
}

TEST(CodexUsageReaderTest, MapsEveryFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    Code want;
  };
  // Both authentication cases differ from their neighbours by the message, whose match ignores
  // letter case. Handshake cases spell out their own script, because quotaScript would answer
  // initialize with success.
  const std::vector<Case> kCases = {
      {"authentication required, any case",
       quotaScript({R"(send {"id":1,"error":{"code":-32600,"message":"Codex Account AUTHENTICATION Required to read"}})"}),
       Code::AuthenticationRequired},
      {"another error", quotaScript({R"(send {"id":1,"error":{"code":-32603,"message":"internal"}})"}),
       Code::ServerUnavailable},
      {"an error without message", quotaScript({R"(send {"id":1,"error":{}})"}), Code::ServerUnavailable},
      {"a string error is ignored, then no windows", quotaScript({R"(send {"id":1,"error":"x","result":{}})"}),
       Code::InvalidResponse},
      {"no windows", quotaScript({R"(send {"id":1,"result":{"rateLimits":{}}})"}), Code::InvalidResponse},
      {"garbage", quotaScript({"send <html>"}), Code::ServerUnavailable},
      {"exits early", quotaScript({"exit 1"}), Code::ServerUnavailable},
      {"handshake refused for authentication",
       {"expect", R"(send {"id":0,"error":{"code":-32600,"message":"authentication required"}})"},
       Code::AuthenticationRequired},
      {"handshake refused otherwise", {"expect", R"(send {"id":0,"error":{"code":1}})"}, Code::ServerUnavailable},
      {"nothing at all", {"exit 0"}, Code::ServerUnavailable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case keeps one case's script and log out of the next.
    FakeCodexHome home;
    home.script(c.script);
    auto snapshot = CodexUsageReader::read(home.options());
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error().code, c.want) << snapshot.error().description();
  }
}

TEST(CodexUsageReaderTest, NoExecutableAndTimeLimit) {
  testing::TempHome empty;
  FakeCodexHome home;
  auto options = home.options();
  // The working options now point at a home without a codex command, so the lookup fails before
  // any process can start.
  options.home = empty.path();
  auto missing = CodexUsageReader::read(options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Code::ExecutableUnavailable);

  // The peer neither answers nor yields to SIGTERM, so read can return only through its 0.3 s
  // limit, which is reported like an unavailable server.
  home.script({"ignore-term", "hang"});
  auto late = CodexUsageReader::read(home.options(0.3));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, Code::ServerUnavailable);
}

TEST(CodexUsageReaderTest, ErrorTexts) {
  const std::pair<Code, std::string> kTexts[] = {
      {Code::ExecutableUnavailable, "codex_executable_not_found：没有找到本机 Codex 命令。"},
      {Code::NodeUnavailable, "codex_node_not_found：找不到运行 Codex 所需的 node；请检查本机 node/codex PATH。"},
      {Code::ProcessUnavailable, "codex_app_server_unavailable：Codex app-server 无法启动或通信失败。"},
      {Code::ServerUnavailable, "codex_quota_service_unavailable：Codex 额度服务暂时不可用。"},
      {Code::AuthenticationRequired,
       "codex_authentication_required：读取额度需要 Codex 当前已有的 ChatGPT 登录状态；本应用不会发起登录。"},
      {Code::InvalidResponse, "codex_quota_invalid_response：Codex 返回的额度数据格式无法识别。"},
  };
  for (const auto& [code, text] : kTexts) EXPECT_EQ((CodexUsageReaderError{code, {}}).description(), text);
}

}  // namespace
}  // namespace velmoran::catalogs
