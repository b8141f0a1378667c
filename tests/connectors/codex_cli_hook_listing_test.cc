// Connect and disconnect checked by the real Codex CLI: after connect it
// lists our hooks with the events and time-outs we wrote, after disconnect
// only the user's own.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/codex_connector_service.h"
#include "connectors/connector_test_home.h"
#include "support/codex_app_server.h"

namespace velmoran::connectors {
namespace {

using connector_test_home::ConnectorTestHome;

class CodexCliHookListingTest : public ConnectorTestHome {};

TEST_F(CodexCliHookListingTest, CodexListsOurTenHooksAfterConnectAndOnlyTheUsersAfterDisconnect) {
  write(".codex/hooks.json",
        R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo the user's own","timeout":9}]}]}})");
  auto connected = CodexConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().description();

  auto listing = codex_app_server::listHooks(VELMORAN_CODEX_CLI, home_.path());
  ASSERT_EQ(listing.error, "");
  const std::map<std::string, int> want = {
      {"sessionStart", 2},      {"userPromptSubmit", 2}, {"preToolUse", 2},   {"postToolUse", 2},
      {"permissionRequest", 120}, {"stop", 2},            {"subagentStart", 2}, {"subagentStop", 2},
      {"sessionEnd", 3},        {"interrupt", 2}};
  EXPECT_EQ(listing.ours, want);
  EXPECT_EQ(listing.others, std::vector<std::string>{"echo the user's own"});

  ASSERT_TRUE(CodexConnectorService::disconnect().ok());
  listing = codex_app_server::listHooks(VELMORAN_CODEX_CLI, home_.path());
  ASSERT_EQ(listing.error, "");
  EXPECT_TRUE(listing.ours.empty());
  EXPECT_EQ(listing.others, std::vector<std::string>{"echo the user's own"});
}

}  // namespace
}  // namespace velmoran::connectors
