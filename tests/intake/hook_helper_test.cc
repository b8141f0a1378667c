// Runs the built velmoran binary in helper mode, as an agent does: hook JSON
// on its standard input, HOME pointing at a fresh folder, a real event
// socket server (or none) in that home.
#include "intake/hook_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "intake/codex_permission_response.h"
#include "intake/unix_socket_server.h"
#include "ledger/agent_event_validator.h"
#include "ledger/normalized_event.h"
#include "platform/private_files.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace velmoran::intake {
namespace {

using ledger::AgentEventType;
using nlohmann::json;

using child_process::ChildOptions;
using child_process::ChildResult;
using child_process::helperBinary;
using child_process::StdoutMode;

ChildResult runChild(const std::string& home, const ChildOptions& options) {
  return child_process::run(home, options);
}

// A real event socket server in the home; collects the lines it receives
// and answers each with `reply`.
class EventServer {
 public:
  using Reply = std::function<std::optional<std::string>(std::string_view)>;

  // Starts listening before the constructor returns, so a helper run afterwards finds the socket.
  // A failed start is reported with EXPECT because a constructor cannot use ASSERT, which returns
  // from the function; the test then goes on without a server.
  EventServer(const AppPaths& paths, Reply reply) : server_(paths.socketPath()) {
    auto started = server_.start([this, reply = std::move(reply)](std::string_view line) {
      {
        // The block ends the lock before the reply function runs, so a slow reply does not keep
        // nextLine() or pending() waiting. The line is stored before its reply is sent, so a
        // helper that got a reply has its line in the queue already.
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      arrived_.notify_all();
      return reply(line);
    });
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().description());
  }
  explicit EventServer(const AppPaths& paths) : EventServer(paths, [](std::string_view) { return std::nullopt; }) {}

  // The next line received, waiting for the server's worker at most a while.
  std::optional<std::string> nextLine() {
    std::unique_lock lock(mu_);
    // The predicate is checked before the wait as well, so a line that arrived earlier is returned
    // at once. An empty result means that nothing came in 20 s.
    if (!arrived_.wait_for(lock, std::chrono::seconds(20), [this] { return !lines_.empty(); })) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Lines received and not yet taken, at this moment: a line still on its way is not counted.
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;  // guards lines_
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  // Last, so it is destroyed first: its workers may run the handler, which
  // uses the members above, until the server has stopped.
  UnixSocketServer server_;
};

using child_process::readFile;

std::vector<json> failureLines(const AppPaths& paths) {
  std::vector<json> lines;
  std::stringstream text(readFile(paths.helperFailureLogPath()));
  // json::parse throws on a broken line, so a test also fails when the log holds anything but
  // whole JSON lines.
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  return lines;
}

class HookHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(helperBinary().empty()) << "VELMORAN_BINARY is not set"; }

  ChildResult run(const std::string& flag, const std::string& input, StdoutMode mode = StdoutMode::pipe) {
    return runChild(home_.path(), ChildOptions{{flag}, input, mode, {}});
  }
  // The helper logs a failure only in an existing run folder, so a test that expects log lines
  // creates it first.
  void makeRunDirectory() { ASSERT_TRUE(PrivateFiles::ensureDirectory(home_.paths().runDirectory()).ok()); }

  testing::TempHome home_;
};

// One hook input with the event and the standard output it must produce. Two tests share the
// table, with and without a listening server, since the output may not depend on delivery.
struct DeliveryCase {
  const char* name;
  const char* flag;
  json input;
  AgentEventType wantType;
  const char* wantProvider;
  const char* wantSource;
  std::string wantStdout;
};

// The acknowledgement follows from the flag and the hook name. The codex flag prints
// {"continue":true} for Stop and SubagentStop and nothing for PreToolUse; the workbuddy rows print
// one text for both; antigravity prints a stop decision for Stop and {} for PreInvocation. The
// data can matter to the event type: the deepseek PostToolUse row carries exit_code 1 and must
// become ToolFailed.
const DeliveryCase kDeliveries[] = {
    {"codex PreToolUse", "--codex-hook",
     {{"session_id", "019a-s"}, {"turn_id", "t1"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"},
      {"tool_use_id", "call_1"}, {"tool_input", {{"command", "ls -la"}}}, {"cwd", "/home/me/proj"},
      {"model", "gpt-5-codex"}, {"transcript_path", "/home/me/.codex/sessions/x.jsonl"}},
     AgentEventType::ToolStarted, "codex", "hook", ""},
    {"codex Stop", "--codex-hook",
     {{"session_id", "019a-s"}, {"turn_id", "t1"}, {"hook_event_name", "Stop"}, {"stop_hook_active", false},
      {"last_assistant_message", "done"}, {"cwd", "/home/me/proj"}},
     AgentEventType::SessionEnded, "codex", "hook", "{\"continue\":true}\n"},
    {"codex SubagentStop", "--codex-hook",
     {{"session_id", "019a-s"}, {"hook_event_name", "SubagentStop"}, {"agent_id", "a1"}, {"agent_type", "explorer"}},
     AgentEventType::SubagentFinished, "codex", "hook", "{\"continue\":true}\n"},
    {"codex UserPromptSubmit", "--codex-hook",
     {{"session_id", "019a-s"}, {"turn_id", "t2"}, {"hook_event_name", "UserPromptSubmit"}, {"prompt", "fix it"}},
     AgentEventType::UserPrompt, "codex", "hook", ""},
    {"deepseek Stop", "--deepseek-hook-codex",
     {{"session_id", "ds-1"}, {"hook_event_name", "Stop"}, {"cwd", "/home/me/ds"}},
     AgentEventType::SessionEnded, "deepseek", "deepseek-hooks-bridge-codex", "{\"continue\":true}\n"},
    {"deepseek PostToolUse", "--deepseek-hook-codex",
     {{"session_id", "ds-1"}, {"hook_event_name", "PostToolUse"}, {"tool_name", "shell"}, {"tool_use_id", "u"},
      {"tool_response", {{"exit_code", 1}}}},
     AgentEventType::ToolFailed, "deepseek", "deepseek-hooks-bridge-codex", ""},
    {"workbuddy PreToolUse", "--workbuddy-hook",
     {{"session_id", "wb-1"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Read"}, {"cwd", "/home/me/wb"}},
     AgentEventType::ToolStarted, "workbuddy", "hook", "{\"continue\":true,\"suppressOutput\":true}\n"},
    {"workbuddy PermissionRequest is only a question", "--workbuddy-hook",
     {{"session_id", "wb-1"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}},
     AgentEventType::QuestionRequested, "workbuddy", "hook", "{\"continue\":true,\"suppressOutput\":true}\n"},
    {"antigravity Stop", "--antigravity-hook",
     {{"conversationId", "c-1"}, {"hookEventName", "Stop"}, {"executionNum", 4}, {"terminationReason", "DONE"},
      {"workspacePaths", {"file:///home/me/ag"}}},
     AgentEventType::SessionEnded, "antigravity", "hook", "{\"decision\":\"stop\"}\n"},
    {"antigravity PreInvocation", "--antigravity-hook",
     {{"conversationId", "c-1"}, {"hookEventName", "PreInvocation"}, {"invocationNum", 1}, {"modelName", "gemini"}},
     AgentEventType::UserPrompt, "antigravity", "hook", "{}\n"},
};

TEST_F(HookHelperTest, DeliversOneEventLineAndPrintsTheExactAcknowledgement) {
  EventServer server(home_.paths());
  for (const auto& c : kDeliveries) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.flag, c.input.dump());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.wantStdout);
    EXPECT_EQ(result.err, "");
    const auto line = server.nextLine();
    ASSERT_TRUE(line);
    const auto event = ledger::NormalizedEvent::decode(*line);
    ASSERT_TRUE(event.ok()) << *line;
    EXPECT_EQ(event->type, c.wantType);
    EXPECT_EQ(event->provider, c.wantProvider);
    EXPECT_EQ(event->source, c.wantSource);
    EXPECT_TRUE(ledger::AgentEventValidator::validate(*event).ok());
    EXPECT_EQ(event->encoded(), *line);  // the line is the canonical form
    // The command and the prompt belong to two of the rows. They are looked for in every line, and
    // neither text may leave the helper.
    EXPECT_EQ(line->find("ls -la"), std::string::npos);
    EXPECT_EQ(line->find("fix it"), std::string::npos);
  }
  EXPECT_EQ(::access(home_.paths().helperFailureLogPath().c_str(), F_OK), -1);
}

TEST_F(HookHelperTest, WithoutTheApplicationTheAgentIsStillAnsweredAndOneFailureLogged) {
  makeRunDirectory();
  for (const auto& c : kDeliveries) {
    SCOPED_TRACE(c.name);
    // The log grows through the loop, so the case is judged by the one line it adds.
    const auto before = failureLines(home_.paths()).size();
    const auto result = run(c.flag, c.input.dump());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.wantStdout);
    EXPECT_EQ(result.err, "");
    const auto lines = failureLines(home_.paths());
    ASSERT_EQ(lines.size(), before + 1);
    // No server has made the socket file, and the error number of a path that does not exist,
    // ENOENT, is 2 on Linux.
    EXPECT_EQ(lines.back()["code"], "socket_unavailable:2");
    EXPECT_EQ(lines.back()["provider"], std::string(c.flag) == "--deepseek-hook-codex" ? "deepseek"
                                        : std::string(c.flag) == "--codex-hook"        ? "codex"
                                        : std::string(c.flag) == "--workbuddy-hook"    ? "workbuddy"
                                                                                       : "antigravity");
    const json& input = c.input;
    // The antigravity inputs name their hook in hookEventName, the others in hook_event_name; the
    // log must show the name as the agent sent it.
    EXPECT_EQ(lines.back()["hook"], input.contains("hook_event_name") ? input["hook_event_name"] : input["hookEventName"]);
  }
}

// There is no makeRunDirectory() here: with no server and no place to log, the acknowledgement is
// still printed and the folder is still not there afterwards.
TEST_F(HookHelperTest, NeverCreatesTheRunFolderItself) {
  const auto result = run("--codex-hook", R"({"session_id":"s","hook_event_name":"Stop"})");
  EXPECT_EQ(result.out, "{\"continue\":true}\n");
  EXPECT_EQ(::access(home_.paths().runDirectory().c_str(), F_OK), -1);
}

// A codex permission request. Unlike the other hooks it makes the helper wait for the server's
// reply, so the tests below use it to reach the reply handling.
std::string permissionRequest() {
  return json{{"session_id", "019a-s"}, {"turn_id", "t1"}, {"hook_event_name", "PermissionRequest"},
              {"tool_name", "Bash"}, {"tool_input", {{"command", "rm -rf build"}}}, {"cwd", "/home/me/proj"}}
      .dump();
}

TEST_F(HookHelperTest, PermissionRequestPrintsOnlyAReplyTheApplicationCanSend) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    std::string wantStdout;
    std::optional<std::string> wantCode;
  };
  const std::string allow = CodexPermissionResponse::encoded(CodexApprovalDecision::Allow);
  const std::string deny = CodexPermissionResponse::encoded(CodexApprovalDecision::Deny);
  // A reply is printed, plus a line feed, when it is exactly one of the two encoded decisions. The
  // row with updatedInput and the row with one extra space both count as no reply, so standard
  // output stays empty and approval_no_response is logged.
  const Case kCases[] = {
      {"allow", allow, allow + "\n", std::nullopt},
      {"deny", deny, deny + "\n", std::nullopt},
      {"no reply", std::nullopt, "", "approval_no_response"},
      {"a forged approval", R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{}},"hookEventName":"PermissionRequest"}})",
       "", "approval_no_response"},
      {"allow with trailing space", allow + " ", "", "approval_no_response"},
  };
  makeRunDirectory();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> reply = c.reply;
    // A new server per case, destroyed at the end of the pass, so the next case can listen on the
    // same path with its own reply.
    EventServer server(home_.paths(), [reply](std::string_view) { return reply; });
    const auto before = failureLines(home_.paths()).size();
    const auto result = run("--codex-hook", permissionRequest());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.wantStdout);
    EXPECT_EQ(result.err, "");
    const auto line = server.nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(ledger::NormalizedEvent::decode(*line)->type, AgentEventType::ApprovalRequested);
    const auto lines = failureLines(home_.paths());
    ASSERT_EQ(lines.size(), before + (c.wantCode ? 1 : 0));
    if (c.wantCode) {
      EXPECT_EQ(lines.back()["code"], *c.wantCode);
    }
  }
}

TEST_F(HookHelperTest, PermissionRequestWithoutTheApplicationPrintsNothing) {
  makeRunDirectory();
  const auto result = run("--codex-hook", permissionRequest());
  // For this hook the output would be a decision, so silence is the one answer that decides
  // nothing, and exactly one failure is logged.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const auto lines = failureLines(home_.paths());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["code"], "socket_unavailable:2");
  EXPECT_EQ(lines[0]["hook"], "PermissionRequest");
}

// A process of another user that gets hold of the socket path must never
// approve a tool call. Needs root to listen as another user.
TEST_F(HookHelperTest, AListenerOfAnotherUserIsNeverTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  makeRunDirectory();
  const std::string path = home_.paths().socketPath();
  // The reply is a correct approval, so its text gives the helper no ground to refuse it; the
  // listener's user must.
  const std::string reply = CodexPermissionResponse::encoded(CodexApprovalDecision::Allow) + "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Bound before the fork, while the process is still root; the child then only has to change its
  // user and listen.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  // The squatter listens only once it is the other user (a listening
  // socket's credentials are its listener's), and says so on this pipe: the
  // helper must not connect before that.
  int listening[2];
  ASSERT_EQ(::pipe2(listening, O_CLOEXEC), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    // Only system calls from here on: the test process has threads.
    if (::setresuid(65534, 65534, 65534) != 0 || ::listen(listener, 4) != 0) ::_exit(1);
    (void)::write(listening[1], "l", 1);
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    (void)::read(connection, buffer, sizeof buffer);
    (void)::write(connection, reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(listener);
  ::close(listening[1]);
  char ready = 0;
  // The parent has closed its own write end above, so a child that exits early gives end of file
  // and read() returns 0 instead of blocking.
  const bool squatting = ::read(listening[0], &ready, 1) == 1;
  ::close(listening[0]);
  const auto result = run("--codex-hook", permissionRequest());
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  // Checked after the child has been killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_TRUE(squatting) << "the squatter could not listen as another user";
  EXPECT_EQ(result.out, "");
  const auto lines = failureLines(home_.paths());
  ASSERT_EQ(lines.size(), 1u);
  // The connection is given up as a socket failure, with error number 13, and not as an unanswered
  // approval.
  EXPECT_EQ(lines[0]["code"], "socket_unavailable:13");
}

TEST_F(HookHelperTest, BadInputIsLoggedAndStillAcknowledged) {
  struct Case {
    const char* name;
    const char* flag;
    std::string input;
    std::string wantStdout;
    std::string wantHook;
    std::string wantCode;
  };
  std::string huge = R"({"session_id":"s","hook_event_name":"Stop","pad":")";
  // The padding alone is 10 MiB, so the whole input goes past that size. The hook name stands in
  // front of it and is still expected in the log.
  huge.append(10 * 1024 * 1024, 'x');
  huge += "\"}";
  // The hook name is recovered from the text even where the input is not a usable document: the
  // first row is no JSON at all, yet it is logged and acknowledged as Stop. Empty input has no
  // name, so it is logged as unknown and answered by the flag's default, which for codex is
  // nothing.
  const Case kCases[] = {
      {"not JSON", "--codex-hook", "hello \"hook_event_name\":\"Stop\"", "{\"continue\":true}\n", "Stop",
       "projection_failed"},
      {"an array", "--workbuddy-hook", R"([{"hook_event_name":"Stop"}])",
       "{\"continue\":true,\"suppressOutput\":true}\n", "Stop", "projection_failed"},
      {"empty, codex", "--codex-hook", "", "", "unknown", "projection_failed"},
      {"empty, workbuddy", "--workbuddy-hook", "", "{\"continue\":true,\"suppressOutput\":true}\n", "unknown",
       "projection_failed"},
      {"empty, antigravity", "--antigravity-hook", "", "{}\n", "unknown", "projection_failed"},
      {"mistyped field", "--antigravity-hook", R"({"conversationId":"c","hookEventName":"Stop","stepIdx":"3"})",
       "{\"decision\":\"stop\"}\n", "Stop", "projection_failed"},
      {"control character in an identifier", "--codex-hook",
       "{\"session_id\":\"s\\u0007\",\"hook_event_name\":\"Stop\"}", "{\"continue\":true}\n", "Stop",
       "projection_failed"},
      {"overlong identifier", "--codex-hook",
       "{\"session_id\":\"" + std::string(200, 's') + "\",\"hook_event_name\":\"SessionEnd\"}", "", "SessionEnd",
       "projection_failed"},
      {"ten MiB", "--codex-hook", huge, "{\"continue\":true}\n", "Stop", "input_too_large"},
      {"deepseek permission request", "--deepseek-hook-codex", permissionRequest(), "", "PermissionRequest",
       "projection_failed"},
  };
  makeRunDirectory();
  // A listening server rules out socket failures, so the codes below come from the input alone. It
  // also lets the last check show that no line was sent.
  EventServer server(home_.paths());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = failureLines(home_.paths()).size();
    const auto result = run(c.flag, c.input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.wantStdout);
    EXPECT_EQ(result.err, "");
    const auto lines = failureLines(home_.paths());
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back()["hook"], c.wantHook);
    EXPECT_EQ(lines.back()["code"], c.wantCode);
  }
  EXPECT_EQ(server.pending(), 0u);
}

TEST_F(HookHelperTest, UntrackedWorkBuddyNotificationIsOnlyAcknowledged) {
  makeRunDirectory();
  EventServer server(home_.paths());
  const auto result = run("--workbuddy-hook",
                          R"({"session_id":"wb","hook_event_name":"Notification","notification_type":"idle_prompt"})");
  EXPECT_EQ(result.out, "{\"continue\":true,\"suppressOutput\":true}\n");
  // An idle_prompt is skipped as a normal outcome, so it is not logged as a failure.
  EXPECT_TRUE(failureLines(home_.paths()).empty());
  // A tracked notification afterwards is the first line the server sees.
  run("--workbuddy-hook", R"({"session_id":"wb","hook_event_name":"Notification"})");
  const auto line = server.nextLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(ledger::NormalizedEvent::decode(*line)->type, AgentEventType::QuestionRequested);
}

TEST_F(HookHelperTest, AClosedStandardOutputChangesNothingElse) {
  EventServer server(home_.paths());
  // The two modes take standard output away in different ways: its reader is gone, or the
  // descriptor is closed. Writing to a pipe without a reader raises SIGPIPE, which by default ends
  // the process, so the helper must get past it to exit with 0.
  for (const auto mode : {StdoutMode::readerClosed, StdoutMode::closed}) {
    const auto result = run("--codex-hook", R"({"session_id":"s","hook_event_name":"Stop"})", mode);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(server.nextLine());
  }
  EXPECT_EQ(::access(home_.paths().helperFailureLogPath().c_str(), F_OK), -1);
}

TEST_F(HookHelperTest, ArgumentsPickTheModeBeforeAnythingElse) {
  makeRunDirectory();
  EventServer server(home_.paths());
  const std::string stop = R"({"session_id":"s","hook_event_name":"Stop"})";
  // Table order decides, not argument order.
  auto result = runChild(home_.path(), ChildOptions{{"--workbuddy-hook", "--codex-hook"}, stop, StdoutMode::pipe, {}});
  // The codex acknowledgement has no suppressOutput, which tells it from the workbuddy one
  // although --workbuddy-hook came first.
  EXPECT_EQ(result.out, "{\"continue\":true}\n");
  EXPECT_EQ(ledger::NormalizedEvent::decode(*server.nextLine())->provider, "codex");
  // An unknown option ends the process at once, silently.
  result = runChild(home_.path(), ChildOptions{{"--help"}, stop, StdoutMode::pipe, {}});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // A flag must match as a whole: with a value attached it counts as unknown and nothing is
  // printed.
  result = runChild(home_.path(), ChildOptions{{"--codex-hook=1"}, stop, StdoutMode::pipe, {}});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(server.pending(), 0u);
}

TEST_F(HookHelperTest, WorkBuddyFixtureDeliversWithoutPrinting) {
  makeRunDirectory();
  EventServer server(home_.paths());
  // The JSON-RPC id is the number 7; the event carries it as the text "7" in request_id.
  const std::string request =
      R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s1","toolName":"Bash"}})";
  auto result = run("--workbuddy-fixture", request);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const auto line = server.nextLine();
  ASSERT_TRUE(line);
  const auto event = ledger::NormalizedEvent::decode(*line);
  EXPECT_EQ(event->type, AgentEventType::QuestionRequested);
  EXPECT_EQ(event->source, "workbuddy.acp");
  EXPECT_EQ(event->payload.at("request_id"), "7");

  // Here the session id comes from task_id, and the Working status becomes a UserPrompt event.
  result = run("--workbuddy-fixture", R"({"data":{"task_id":"task-9","status":"Working","name":"重构"}})");
  EXPECT_EQ(result.out, "");
  const auto task = ledger::NormalizedEvent::decode(*server.nextLine());
  EXPECT_EQ(task->type, AgentEventType::UserPrompt);
  EXPECT_EQ(task->sessionID, "task-9");

  result = run("--workbuddy-fixture", "not a document");
  EXPECT_EQ(result.out, "");
  // Trailing spaces keep the document valid JSON, so its size of over 300,000 bytes is the one
  // thing wrong with it.
  result = run("--workbuddy-fixture", request + std::string(300000, ' '));
  EXPECT_EQ(result.out, "");
  const auto lines = failureLines(home_.paths());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["code"], "projection_failed");
  EXPECT_EQ(lines[0]["provider"], "workbuddy");
  EXPECT_EQ(lines[1]["code"], "input_too_large");
  EXPECT_EQ(server.pending(), 0u);
}

// The helper runs on every tool call: it must not pay for loading the GUI
// toolkit or the database. Its own memory map is read while it waits for a
// permission reply.
TEST_F(HookHelperTest, HelperModeMapsNoQtGuiOrDatabaseLibrary) {
  // Written through the callback passed to runChild and read by a server worker, hence atomic. It
  // and the promise are declared before the server, so they outlive its workers.
  std::atomic<pid_t> child{0};
  std::promise<std::string> maps;
  EventServer server(home_.paths(), [&](std::string_view) -> std::optional<std::string> {
    // The helper is blocked waiting for this reply, so its process and its memory map still exist.
    // The promise takes one value, and a second set_value() would throw, so the handler allows for
    // one line.
    maps.set_value(readFile("/proc/" + std::to_string(child.load()) + "/maps"));
    return CodexPermissionResponse::encoded(CodexApprovalDecision::Deny);
  });
  // The pid has to be stored before the request reaches the server, or the handler would look in
  // /proc/0.
  const auto result = runChild(home_.path(), ChildOptions{{"--codex-hook"}, permissionRequest(), StdoutMode::pipe,
                                                          [&](pid_t pid) { child = pid; }});
  EXPECT_EQ(result.out, CodexPermissionResponse::encoded(CodexApprovalDecision::Deny) + "\n");
  auto mapped = maps.get_future();
  ASSERT_EQ(mapped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string text = mapped.get();
  // Shows that a real map was read; an empty text would pass the checks below without proving
  // anything.
  ASSERT_NE(text.find("velmoran"), std::string::npos) << text;
  for (const char* library : {"libQt", "velmoran_gui", "libsqlite3", "libGL", "libX11", "libxcb", "libwayland",
                              "libcurl", "libre2"}) {
    EXPECT_EQ(text.find(library), std::string::npos) << library << " is mapped:\n" << text;
  }
}

}  // namespace
}  // namespace velmoran::intake
