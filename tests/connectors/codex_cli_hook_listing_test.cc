// Connect and disconnect checked by the real Codex CLI: after connect it
// lists our hooks with the events and time-outs we wrote, after disconnect
// only the user's own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/codex_connector_service.h"
#include "connectors/connector_test_home.h"

namespace velmoran::connectors {
namespace {

using connector_test_home::ConnectorTestHome;

// Runs `codex app-server` in the test's home, sends `requests` and returns
// the answer to the request with id 2; none when it does not come in time.
std::optional<nlohmann::json> askAppServer(const std::string& codex, const std::string& home,
                                           const std::vector<std::string>& requests) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return std::nullopt;
  const std::string homeVariable = "HOME=" + home;
  const std::string pathVariable = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 2);
    const char* argv[] = {codex.c_str(), "app-server", "--listen", "stdio://", nullptr};
    const char* envp[] = {homeVariable.c_str(), pathVariable.c_str(), nullptr};
    ::execve(codex.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  for (const auto& request : requests) {
    const std::string line = request + "\n";
    (void)!::write(toChild[1], line.data(), line.size());
  }
  std::optional<nlohmann::json> answer;
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fromChild[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fromChild[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      const auto message = nlohmann::json::parse(buffer.substr(0, newline), nullptr, false);
      buffer.erase(0, newline + 1);
      if (message.is_object() && message.value("id", 0) == 2) answer = message;
    }
  }
  ::close(toChild[1]);
  ::close(fromChild[0]);
  // The launcher starts a native server: end the whole group.
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return answer;
}

class CodexCliHookListingTest : public ConnectorTestHome {
 protected:
  // Our hooks as Codex lists them: event name to time-out; and the other commands.
  void listHooks(std::map<std::string, int>& ours, std::vector<std::string>& others) {
    const auto answer = askAppServer(
        VELMORAN_CODEX_CLI, home_.path(),
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"velmoran-test","version":"1"}}})",
         R"({"jsonrpc":"2.0","method":"initialized"})",
         nlohmann::json({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", {home_.path()}}}}})
             .dump()});
    ASSERT_TRUE(answer.has_value()) << "no answer to hooks/list";
    ASSERT_TRUE(answer->contains("result")) << answer->dump();
    const nlohmann::json listing = answer->at("result").at("data");
    for (const auto& folder : listing) {
      for (const auto& hook : folder.at("hooks")) {
        const auto command = hook.at("command").get<std::string>();
        if (command.starts_with("VELMORAN_HOOK_MARKER=velmoran ")) {
          ours[hook.at("eventName").get<std::string>()] = hook.at("timeoutSec").get<int>();
        } else {
          others.push_back(command);
        }
      }
    }
  }
};

TEST_F(CodexCliHookListingTest, CodexListsOurTenHooksAfterConnectAndOnlyTheUsersAfterDisconnect) {
  write(".codex/hooks.json",
        R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo the user's own","timeout":9}]}]}})");
  auto connected = CodexConnectorService::connect(executable_);
  ASSERT_TRUE(connected.ok()) << connected.error().description();

  std::map<std::string, int> ours;
  std::vector<std::string> others;
  listHooks(ours, others);
  const std::map<std::string, int> want = {
      {"sessionStart", 2},      {"userPromptSubmit", 2}, {"preToolUse", 2},   {"postToolUse", 2},
      {"permissionRequest", 120}, {"stop", 2},            {"subagentStart", 2}, {"subagentStop", 2},
      {"sessionEnd", 3},        {"interrupt", 2}};
  EXPECT_EQ(ours, want);
  EXPECT_EQ(others, std::vector<std::string>{"echo the user's own"});

  ASSERT_TRUE(CodexConnectorService::disconnect().ok());
  ours.clear();
  others.clear();
  listHooks(ours, others);
  EXPECT_TRUE(ours.empty());
  EXPECT_EQ(others, std::vector<std::string>{"echo the user's own"});
}

}  // namespace
}  // namespace velmoran::connectors
