// One offline DeepSeek Harness turn through our hook files: the real dsh
// boots a headless profile holding the hook bridge and our bundle, a
// loopback model has it run a failing and a succeeding command, and the
// bridge's hooks reach the real helper, which sends its events to our socket.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/deepseek_dsh_peer.h"
#include "connectors/deepseek_hook_installer.h"
#include "connectors/deepseek_hook_service.h"
#include "intake/socket_test_support.h"
#include "intake/unix_socket_server.h"
#include "ledger/normalized_event.h"
#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/private_files.h"
#include "support/loopback_http_server.h"

namespace velmoran::connectors {
namespace {

using deepseek_dsh_peer::DshPeerTest;
using ledger::AgentEventType;
using nlohmann::json;

// A stand-in for the model API. Each POST to /chat/completions is answered
// as one streamed chunk: while a request with tools has fewer tool results
// than there are commands, a call of `bash` with the next command; otherwise
// a short text.
class LoopbackModel {
 public:
  explicit LoopbackModel(std::vector<std::string> commands) : commands_(std::move(commands)) {}

  int port() const { return server_.port(); }
  int completions() const { return completions_; }

 private:
  std::string answer(const std::string& request) {
    if (!request.starts_with("POST")) {
      return testing::LoopbackHttpServer::ok("application/json",
                                            R"({"object":"list","data":[{"id":"deepseek-chat","object":"model"}]})");
    }
    ++completions_;
    const json body = json::parse(testing::LoopbackHttpServer::bodyOf(request), nullptr, false);
    std::size_t results = 0;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
      for (const auto& message : body["messages"]) results += message.is_object() && message.value("role", "") == "tool";
    }
    const bool tools = body.is_object() && body.contains("tools") && !body["tools"].empty();
    json delta = {{"role", "assistant"}, {"content", "done"}};
    std::string finish = "stop";
    if (tools && results < commands_.size()) {
      // The bash tool refuses a call without a description.
      const json arguments = {{"command", commands_[results]}, {"description", "step"}};
      delta = {{"role", "assistant"},
               {"tool_calls",
                {{{"index", 0},
                  {"id", "call_mock_" + std::to_string(results + 1)},
                  {"type", "function"},
                  {"function", {{"name", "bash"}, {"arguments", arguments.dump()}}}}}}};
      finish = "tool_calls";
    }
    const json chunk = {{"id", "chunk"},
                        {"object", "chat.completion.chunk"},
                        {"created", 1},
                        {"model", "deepseek-chat"},
                        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}},
                        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
    return testing::LoopbackHttpServer::ok("text/event-stream", "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n");
  }

  const std::vector<std::string> commands_;
  std::atomic<int> completions_ = 0;
  // Last: it answers on its own thread until it goes.
  testing::LoopbackHttpServer server_{[this](const std::string& request) { return answer(request); }};
};

class DeepSeekDshTurnTest : public DshPeerTest {
 protected:
  // dsh runs each hook command in its sandbox, which mounts an empty /tmp:
  // a home there, and with it the helper's socket, is out of the helper's
  // sight. A user's home never is, so the home lies in the build tree, in a
  // folder with a short name: the socket's path must stay within what a
  // Unix socket address holds however deep the checkout lies.
  DeepSeekDshTurnTest() : DshPeerTest(VELMORAN_DSH_TURN_HOMES) {}

  // Runs dsh with `arguments` in the folder "work", with the environment the
  // connector gives it and `extraEnvironment`; its exit status, or none when
  // it runs past the limit.
  std::optional<int> run(std::vector<std::string> arguments, std::vector<std::string> extraEnvironment = {},
                         double limitSeconds = 60) const {
    ChildProcess::Launch launch;
    launch.executable = "/bin/sh";
    // dsh takes the session's folder from its own.
    launch.arguments = {"-c", "cd \"$1\" && shift && exec dsh \"$@\"", "sh", path("work")};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {"HOME=" + home_.path(), std::string("PATH=") + std::getenv("PATH"), "TMPDIR=/tmp",
                          "npm_config_userconfig=/dev/null", "npm_config_globalconfig=/dev/null",
                          "npm_config_ignore_scripts=true"};
    launch.environment.insert(launch.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    launch.quiet = true;
    launch.errorTailBytes = 4096;
    auto child = ChildProcess::start(launch);
    if (!child.ok()) return std::nullopt;
    const auto status = (*child)->waitKeepingErrorTail(limitSeconds);
    if (!status) (*child)->monitor().terminateAndWaitSync(1.0);
    // What dsh said last is the only clue to why it failed.
    if (status != 0) ADD_FAILURE() << "dsh's last error lines:\n" << (*child)->errorTail();
    return status;
  }
};

TEST_F(DeepSeekDshTurnTest, TheBridgeHooksReachTheHelperAndAFailedCommandIsAToolFailure) {
  const char* binary = std::getenv("VELMORAN_BINARY");
  ASSERT_NE(binary, nullptr) << "VELMORAN_BINARY is not set";
  ASSERT_FALSE(walkedPath("").starts_with("/tmp/")) << "dsh's sandbox hides a home under /tmp from the helper";
  write("work/.keep", "");
  AccountLookup::Operation accounts;
  ASSERT_TRUE(DeepSeekHookInstaller::install(accounts, DeepSeekHookService::supportPath(), binary).ok());

  // The bridge asks for a `bash` service that this dsh names `shell`, and
  // needs the hook protocol package beside it.
  write("alias/index.js",
        "export const name = 'bash-alias'\n"
        "export const inject = ['shell']\n"
        "export function apply(ctx) { ctx.provide('bash', ctx.shell) }\n");
  write("alias/package.json", R"({"name":"dsh-test-bash-alias","type":"module","main":"index.js"})");
  write("overlay.yml",
        "- id: hmr\n  disabled: false\n- insert:\n  - id: bash-alias\n    name: 'dsh-test-bash-alias'\n");
  for (const std::string& package :
       {std::string("@deepseek-ai/dsh-hooks-codex@0.0.1-rc.1"), std::string("@deepseek-ai/dsh-hook-protocol@0.0.1-rc.1"),
        "link:" + DeepSeekHookService::bundlePath(), "link:" + path("alias")}) {
    SCOPED_TRACE(package);
    ASSERT_EQ(run({"plugin", "--profile", "headless", "add", "--ignore-scripts",
                   "--registry=" + std::string(DeepSeekHookService::kRegistry), package}),
              0);
  }

  const AppPaths paths{home_.path()};
  ASSERT_TRUE(PrivateFiles::ensureDirectory(paths.runDirectory()).ok());
  intake::testing::Inbox inbox;
  intake::UnixSocketServer server(paths.socketPath());
  const auto started = server.start(inbox.handler());
  ASSERT_TRUE(started.ok()) << started.error().description();

  LoopbackModel model({"echo failing >&2; exit 3", "echo fine"});
  ASSERT_NE(model.port(), 0);
  EXPECT_EQ(run({"--profile", "headless", "--patch", path("overlay.yml"), "run two commands"},
                {"DSH_TELEMETRY_DISABLED=1", "DEEPSEEK_BASE_URL=http://127.0.0.1:" + std::to_string(model.port()),
                 "DEEPSEEK_API_KEY=mock"},
                120),
            0);

  const auto lines = inbox.waitFor(7);
  std::vector<AgentEventType> types;
  std::vector<ledger::NormalizedEvent> events;
  for (const auto& line : lines) {
    auto event = ledger::NormalizedEvent::decode(line);
    ASSERT_TRUE(event.ok()) << line;
    types.push_back(event->type);
    events.push_back(*event);
  }
  EXPECT_EQ(types, (std::vector<AgentEventType>{AgentEventType::SessionStarted, AgentEventType::UserPrompt,
                                                AgentEventType::ToolStarted, AgentEventType::ToolFailed,
                                                AgentEventType::ToolStarted, AgentEventType::ToolFinished,
                                                AgentEventType::SessionEnded}));
  for (const auto& event : events) {
    EXPECT_EQ(event.provider, "deepseek");
    EXPECT_EQ(event.source, "deepseek-hooks-bridge-codex");
  }
  if (events.size() == 7) {
    EXPECT_EQ(events[3].payload, (std::map<std::string, std::string>{{"tool_name", "bash"},
                                                                      {"error_code", "tool_exit_nonzero"}}));
    EXPECT_EQ(events[6].payload.at("result"), "completed");
  }
  EXPECT_GE(model.completions(), 3);
  EXPECT_FALSE(exists(paths.helperFailureLogPath()));
}

}  // namespace
}  // namespace velmoran::connectors
