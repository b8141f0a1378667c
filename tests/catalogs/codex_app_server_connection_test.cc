/*
 * Checks the connection to a `codex app-server` child process, with a scripted peer in place of
 * the real command. Each script is a list of steps that expect a frame, send lines, misbehave or
 * exit, and the peer logs its arguments, environment and received frames for the test to compare.
 * The usual order is start(), initialize(), then writes and reads, then stop(). The tests cover
 * the launch, the framing of messages, the limits on what a line may build, the error codes and
 * texts, and the end of the process group.
 */
#include "catalogs/codex_app_server_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "catalogs/codex_peer_fixture.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::handshake;
using codex_peer_fixture::kInitializedNotification;
using codex_peer_fixture::kInitializeRequest;
using codex_peer_fixture::kInitializeResponse;
using codex_peer_fixture::processEnds;
using Code = CodexAppServerConnectionError::Code;

// The first test compares the initialize frame with kInitializeRequest as text, so a change here
// must be matched in the peer fixture.
const nlohmann::json kCapabilities = {{"experimentalApi", true}, {"explicitGatewayOauth", true}};

// Puts the steps that answer initialize() in front of a test's own steps. Without them the peer
// would be out of step with the connection from the first frame.
std::vector<std::string> withHandshake(std::vector<std::string> rest) {
  auto lines = handshake();
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

TEST(CodexAppServerConnectionTest, LaunchesWithArgumentsAndOnlyThreeVariablesAndWritesSortedFrames) {
  FakeCodexHome home;
  // The peer answers the last frame, so it has logged every frame when the
  // answer arrives (stop() ends it at once).
  home.script(withHandshake({"expect", R"(send {"id":1,"result":{}})"}));
  auto options = home.options();
  // With neither source of a PATH, the child's PATH has to come from the built-in default, which
  // the check on env[1] relies on.
  options.path = std::nullopt;  // and no inherited PATH either
  auto connection = CodexAppServerConnection::start(options);
  ASSERT_TRUE(connection.ok()) << connection.error().description();
  ASSERT_TRUE((*connection)->initialize(kCapabilities).ok());
  ASSERT_TRUE((*connection)->write({{"id", 1}, {"method", "thread/list"}, {"params", {{"cwd", "/a/b"}}}}, "thread/list").ok());
  ASSERT_TRUE((*connection)->readResponse(1, "thread/list").ok());
  (*connection)->stop();

  const std::string codex = home.path() + "/.local/bin/codex";
  EXPECT_EQ(home.logged("argv"), (std::vector<std::string>{codex, "app-server", "--listen", "stdio://"}));
  const auto env = home.logged("env");
  // The exact count shows that nothing else of the test's own environment reaches the child. The
  // indexes below depend on the order HOME, PATH, TMPDIR.
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], "HOME=" + home.path());
  // No PATH anywhere: the base is the system default, then the install places.
  EXPECT_EQ(env[1].rfind("PATH=/usr/bin:/bin:/usr/sbin:/sbin:" + home.path() + "/.local/bin:", 0), 0u) << env[1];
  EXPECT_EQ(env[2], "TMPDIR=/tmp/velmoran-tmpdir");
  // Frames are compared as text, not as parsed JSON, so the key order and the escaped slashes
  // count: "/a/b" must go out as "\/a\/b".
  EXPECT_EQ(home.received(), (std::vector<std::string>{kInitializeRequest, kInitializedNotification,
                                                       R"({"id":1,"method":"thread\/list","params":{"cwd":"\/a\/b"}})"}));
}

TEST(CodexAppServerConnectionTest, InitializeRunsOnceAndTmpdirIsLeftOutWhenUnset) {
  FakeCodexHome home;
  home.script(withHandshake({"expect", R"(send {"id":1,"result":{}})"}));
  auto options = home.options();
  options.applicationTMPDIR = std::nullopt;
  auto connection = CodexAppServerConnection::start(options);
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE((*connection)->initialize(kCapabilities).ok());
  // The second call succeeds without sending anything, even though its capabilities differ from
  // the first.
  ASSERT_TRUE((*connection)->initialize({{"other", true}}).ok());
  ASSERT_TRUE((*connection)->write({{"id", 1}}, "thread/list").ok());
  ASSERT_TRUE((*connection)->readResponse(1, "thread/list").ok());
  (*connection)->stop();
  // The initialize request, the initialized notification and the frame with id 1. A repeated
  // handshake would raise the count.
  EXPECT_EQ(home.received().size(), 3u);
  // HOME and PATH remain. An unset TMPDIR is left out and not passed as an empty value.
  EXPECT_EQ(home.logged("env").size(), 2u);
}

// What readResponse(1) gives for what the peer writes after the handshake.
TEST(CodexAppServerConnectionTest, ReadsResponsesAndRejectsBadLines) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    // Empty when the read should succeed; wantResult is compared in that case alone.
    std::optional<Code> wantError;
    std::string wantResult;  // "result"."v" of the response when it succeeds
  };
  // Identifiers match by numeric value: 1.0 answers request 1, while the text "1" does not. A last
  // line without a newline is accepted if it is complete JSON. The size cases show that the built
  // value is limited as well as the line: 300,000 empty objects at 3 bytes each are a 900 KB line
  // and still refused. Text and values count together, since 40 MiB with 140,000 values fails but
  // 20 MiB with 200,000 passes.
  const std::vector<Case> kCases = {
      {"empty lines are skipped", {"sendraw \n\n", R"(send {"id":1,"result":{"v":"a"}})"}, {}, "a"},
      {"other messages are dropped",
       {R"(send {"method":"configWarning","params":{}})", R"(send {"id":9,"method":"item/tool/requestApproval"})",
        R"(send {"id":7,"result":{"v":"seven"}})", R"(send {"id":"1","result":{"v":"text id"}})",
        R"(send {"result":{"v":"no id"}})", R"(send {"id":1.0,"result":{"v":"b"}})"},
       {},
       "b"},
      {"last line without newline at the end of output",
       {R"(sendraw {"id":1,"result":{"v":"c"}})", "close"}, {}, "c"},
      {"a JSON array", {"send [1,2]"}, Code::MalformedResponse, ""},
      {"not JSON", {"send hello"}, Code::MalformedResponse, ""},
      {"half a line, then the end", {R"(sendraw {"id":1,"res)", "close"}, Code::MalformedResponse, ""},
      {"nesting beyond the limit", {"send " + std::string(600, '[') + std::string(600, ']')},
       Code::MalformedResponse, ""},
      {"a line of 100 MiB", {"sendbig 104857600"}, Code::MalformedResponse, ""},
      // 60 MiB, within the line limit; 2 GB once built.
      {"a line of 20 M empty objects", {"sendobjects 20971520"}, Code::MalformedResponse, ""},
      // 900 KB that would build 24 MiB.
      {"a short line of 300 K empty objects", {"sendobjects 300000"}, Code::MalformedResponse, ""},
      {"40 MiB of text and 140 K values", {"sendmixed 41943040 140000"}, Code::MalformedResponse, ""},
      {"20 MiB of text and 200 K values", {"sendmixed 20971520 200000"}, {}, std::string(20971520, 'x')},
      {"output ends", {"close"}, Code::UnexpectedEOF, ""},
      {"the child exits early", {"exit 3"}, Code::UnexpectedEOF, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new home and child for each case, so a stream broken by one bad line cannot affect the
    // next.
    FakeCodexHome home;
    home.script(withHandshake(c.script));
    // The time limit only guards against a hang here: the big lines take a
    // while to write on a busy machine.
    auto connection = CodexAppServerConnection::start(home.options(300));
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE((*connection)->initialize(kCapabilities).ok());
    auto response = (*connection)->readResponse(1, "thread/list");
    if (c.wantError) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().code, *c.wantError);
      // The error carries the stage label that the caller passed in, which later appears in its
      // text.
      EXPECT_EQ(response.error().stage, "thread/list");
    } else {
      ASSERT_TRUE(response.ok()) << response.error().description();
      EXPECT_EQ((*response)["result"]["v"], c.wantResult);
    }
    (*connection)->stop();
  }
}

// An end of output is a normal result for readMessage(), a success that holds no message.
// readResponse() reports the same end as UnexpectedEOF, because it still waits for an answer.
TEST(CodexAppServerConnectionTest, ReadMessageGivesNoneAtTheEndOfOutput) {
  FakeCodexHome home;
  home.script(withHandshake({R"(send {"method":"turn/started"})", "close"}));
  auto connection = CodexAppServerConnection::start(home.options());
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE((*connection)->initialize(kCapabilities).ok());
  // The argument is a label for errors, not a filter: the message returned here is turn/started
  // although the label says turn/completed.
  auto first = (*connection)->readMessage("turn/completed");
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((**first)["method"], "turn/started");
  auto end = (*connection)->readMessage("turn/completed");
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  (*connection)->stop();
}

TEST(CodexAppServerConnectionTest, InitializeErrorObjectIsAServerErrorWithoutTheServerMessage) {
  struct Case {
    const char* response;
    bool wantError;
    std::string wantText;
  };
  // An `error` member counts when it is an object; a string or null leaves the handshake
  // successful. A missing code is shown as 未知. The exact texts also prove that the server's own
  // message, "secret detail", is not passed on.
  const Case kCases[] = {
      {R"({"id":0,"error":{"code":-32600,"message":"secret detail"}})", true,
       "Codex app-server 在initialize阶段返回错误（-32600）。"},
      {R"({"id":0,"error":{"message":"no code"}})", true, "Codex app-server 在initialize阶段返回错误（未知）。"},
      {R"({"id":0,"error":"a string is ignored"})", false, ""},
      {R"({"id":0,"error":null})", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.response);
    FakeCodexHome home;
    // Written without handshake() because the answer itself varies. The last step takes the
    // initialized notification, which arrives when the connection accepts the answer; otherwise
    // stop() ends the waiting peer.
    home.script({"expect", std::string("send ") + c.response, "expect"});
    auto connection = CodexAppServerConnection::start(home.options());
    ASSERT_TRUE(connection.ok());
    auto done = (*connection)->initialize(kCapabilities);
    EXPECT_EQ(!done.ok(), c.wantError);
    if (!done.ok()) {
      EXPECT_EQ(done.error().code, Code::ServerError);
      EXPECT_EQ(done.error().description(), c.wantText);
    }
    (*connection)->stop();
  }
}

TEST(CodexAppServerConnectionTest, ErrorTexts) {
  // Stage and server code default to empty, for the kinds of error whose text names neither.
  auto error = [](Code code, std::string stage = {}, std::optional<std::int64_t> serverCode = {}) {
    CodexAppServerConnectionError e;
    e.code = code;
    e.stage = std::move(stage);
    e.serverCode = serverCode;
    return e;
  };
  // The first four texts name the stage in which the exchange failed. The other four describe the
  // process as a whole and are built without a stage.
  const std::pair<CodexAppServerConnectionError, std::string> kCases[] = {
      {error(Code::UnexpectedEOF, "thread/resume"), "Codex app-server 在thread/resume阶段提前结束。"},
      {error(Code::WriteFailed, "turn/start"), "Codex app-server 在turn/start阶段写入失败。"},
      {error(Code::MalformedResponse, "thread/list"), "Codex app-server 在thread/list阶段返回格式错误的响应。"},
      {error(Code::ServerError, "initialize", 7), "Codex app-server 在initialize阶段返回错误（7）。"},
      {error(Code::ExecutableUnavailable), "没有找到本机 Codex 命令。"},
      {error(Code::NodeUnavailable), "找不到运行 Codex 所需的 Node。"},
      {error(Code::ProcessUnavailable), "Codex app-server 无法启动或通信失败。"},
      {error(Code::TimedOut), "Codex app-server 操作超时。"},
  };
  for (const auto& [e, text] : kCases) EXPECT_EQ(e.description(), text);
}

TEST(CodexAppServerConnectionTest, FindsNoExecutableOrNoNode) {
  FakeCodexHome home;
  // Serves as the base for three copies, each changed in the one place that its failure depends
  // on.
  auto options = home.options();

  auto notExecutable = options;
  // Mode 0644 has no execute bit, so the file exists but cannot be run. An explicitly given path
  // has to fail just like a command that is not found.
  home.home().writeFile("plain-file", "data", 0644);
  notExecutable.executable = home.path() + "/plain-file";
  auto given = CodexAppServerConnection::start(notExecutable);
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().code, Code::ExecutableUnavailable);

  testing::TempHome empty;
  // Here no path is given, so the command is looked for, and the home directory it is looked for
  // in is empty.
  auto none = options;
  none.home = empty.path();
  auto missing = CodexAppServerConnection::start(none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Code::ExecutableUnavailable);

  // A Node script is found through the override's re-assembled PATH, but the
  // override itself holds no node.
  testing::TempHome scriptHome;
  // The file is executable and is found, so the failure has to come from the next step, the search
  // for the interpreter named in its first line.
  scriptHome.writeFile(".local/bin/codex", "#!/usr/bin/env node\nconsole.log(1)\n", 0755);
  auto script = options;
  script.home = scriptHome.path();
  script.processPATHOverride = scriptHome.path() + "/nothing-here";
  auto noNode = CodexAppServerConnection::start(script);
  ASSERT_FALSE(noNode.ok());
  EXPECT_EQ(noNode.error().code, Code::NodeUnavailable);
}

TEST(CodexAppServerConnectionTest, TimeLimitEndsAChildThatIgnoresSigtermAndFailsReadsAndWrites) {
  FakeCodexHome home;
  // A child that ignores SIGTERM can be ended by SIGKILL alone, so this also tests that the
  // connection goes that far.
  home.script(withHandshake({"ignore-term", "hang"}));
  auto connection = CodexAppServerConnection::start(home.options(0.5));
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE((*connection)->initialize(kCapabilities).ok());
  // Taken while the child is still running, for the check after stop().
  const int pid = (*connection)->childPid();
  auto read = (*connection)->readResponse(1, "thread/list");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, Code::TimedOut);
  // After the time limit a write reports TimedOut too, not WriteFailed as it does after stop(), so
  // the caller learns the real cause.
  auto write = (*connection)->write({{"id", 2}}, "thread/list");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().code, Code::TimedOut);
  (*connection)->stop();
  // The second argument of 0 allows no waiting: the child must be gone by the time stop() returns.
  EXPECT_TRUE(processEnds(pid, 0));
}

TEST(CodexAppServerConnectionTest, ZeroTimeLimitFiresAtOnce) {
  FakeCodexHome home;
  home.script(handshake());
  // A limit of zero means no time at all, not "no limit". start() still succeeds, and the first
  // read is what reports the timeout.
  auto connection = CodexAppServerConnection::start(home.options(0));
  ASSERT_TRUE(connection.ok());
  auto read = (*connection)->readMessage("initialize");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, Code::TimedOut);
}

TEST(CodexAppServerConnectionTest, StopEndsABlockedReadAndTheWholeGroup) {
  FakeCodexHome home;
  // The grandchild is started before "ready" is sent, so once that message has been read there is
  // a second process in the group to look for.
  home.script(withHandshake({"ignore-term", "grandchild", R"(send {"method":"ready"})", "hang"}));
  auto connection = CodexAppServerConnection::start(home.options());
  ASSERT_TRUE(connection.ok());
  auto& c = **connection;
  ASSERT_TRUE(c.initialize(kCapabilities).ok());
  const int pid = c.childPid();
  // Holds back stop() until the other thread has read "ready". Without it, stop() could end the
  // peer before the grandchild exists and is logged.
  std::promise<void> reading;
  auto blocked = std::async(std::launch::async, [&] {
    auto ready = c.readMessage("thread/list");  // the peer is past "grandchild" now
    reading.set_value();
    return c.readResponse(1, "thread/list");
  });
  reading.get_future().wait();
  c.stop();
  c.stop();  // a second stop returns at once
  // A bounded wait, so that a stop() which fails to wake the reader is reported as a failed check.
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = blocked.get();
  ASSERT_FALSE(result.ok());
  // Usually the read was blocked (the end of output); a stop that came first
  // refuses the read instead.
  EXPECT_TRUE(result.error().code == Code::UnexpectedEOF || result.error().code == Code::ProcessUnavailable);
  EXPECT_TRUE(processEnds(pid, 0));
  const auto grandchild = home.logged("grandchild");
  ASSERT_EQ(grandchild.size(), 1u);
  // The grandchild is not a child of the test process, so its end cannot be collected here and is
  // given some time, unlike the direct child above.
  EXPECT_TRUE(processEnds(std::stoi(grandchild[0]), 10));
  auto after = c.readMessage("thread/list");
  ASSERT_FALSE(after.ok());
  // After stop() the two directions differ: a read gives ProcessUnavailable and the write below
  // gives WriteFailed.
  EXPECT_EQ(after.error().code, Code::ProcessUnavailable);
  auto write = c.write({{"id", 3}}, "thread/list");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().code, Code::WriteFailed);
}

TEST(CodexAppServerConnectionTest, WritingToAChildThatExitedFails) {
  FakeCodexHome home;
  home.script(withHandshake({"exit 0"}));
  auto connection = CodexAppServerConnection::start(home.options());
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE((*connection)->initialize(kCapabilities).ok());
  // Takes the end of output first: value() requires a successful read, and the empty message shows
  // that the child closed its side.
  ASSERT_FALSE((*connection)->readMessage("x").value().has_value());
  // The end of output can come before the kernel has released the child's
  // input; its exit comes after.
  ASSERT_TRUE(processEnds((*connection)->childPid(), 20));
  // The child's input has no reader any more. The write has to come back as an error; a SIGPIPE
  // with its default action would end the test process.
  auto write = (*connection)->write({{"id", 1}, {"method", "x"}}, "thread/list");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().code, Code::WriteFailed);
  (*connection)->stop();
}

// The application's side dies in the middle of an exchange: the child sees
// the end of its input and goes; nothing is left behind.
TEST(CodexAppServerConnectionTest, KillingTheApplicationSideLeavesNoChild) {
  FakeCodexHome home;
  home.script(handshake());
  // Carries the peer's process number from the forked side to the test, which has no other way to
  // learn it.
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  // The forked side plays the application. It leaves through _exit(), so it runs neither the
  // destructors of the copied `home`, which belongs to the parent, nor the rest of the tests.
  if (app == 0) {
    auto connection = CodexAppServerConnection::start(home.options());
    if (!connection.ok() || !(*connection)->initialize(kCapabilities).ok()) ::_exit(1);
    const int child = (*connection)->childPid();
    (void)!::write(pids[1], &child, sizeof child);
    (void)(*connection)->readResponse(1, "thread/list");  // blocks until killed
    ::_exit(0);
  }
  ::close(pids[1]);
  int child = 0;
  // Blocks until the number arrives, which also means that the handshake is complete before the
  // kill. If the forked side gives up first, no number comes and the size check fails.
  ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(pids[0]);
  ::kill(app, SIGKILL);
  // SIGKILL cannot be caught, so no stop() or destructor has run on the application's side.
  // Collecting it here makes sure that it is gone before the peer is checked.
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);
  // The peer has to notice the end of its input and exit by itself, so it is given time to do so.
  EXPECT_TRUE(processEnds(child, 20));
}

}  // namespace
}  // namespace velmoran::catalogs
