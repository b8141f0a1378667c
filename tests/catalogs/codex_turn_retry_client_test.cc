/*
 * Runs the retry client against a scripted peer process. It covers two jobs: reading the latest
 * turn of several threads, and resuming one thread to start a turn with empty input and wait for
 * its end. After the handshake, requests go out with ids counting from 1, and the scripts answer
 * by those ids. If no usable thread id is given, the peer is not started at all. A process that
 * the client started itself must be gone when a failed call returns, while a connection passed in
 * keeps running.
 */
#include "catalogs/codex_turn_retry_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogs/codex_peer_fixture.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::handshake;
using codex_peer_fixture::kInitializedNotification;
using codex_peer_fixture::kInitializeRequest;
using codex_peer_fixture::processEnds;
using Code = CodexTurnRetryError::Code;

std::string turnsRequest(int id, const std::string& thread) {
  // The result is compared byte for byte with what the peer received, so the escaped slashes and
  // the alphabetical key order matter.
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"thread\/turns\/list","params":{"itemsView":"notLoaded","limit":1,"threadId":")" + thread +
         R"("}})";
}

std::string turnsResponse(int id, const std::string& turns) {
  // turns is raw JSON placed straight into data, which lets a case send an empty array or a turn
  // id of the wrong type.
  return "send " + std::string(R"({"id":)") + std::to_string(id) + R"(,"result":{"data":)" + turns + "}}";
}

TEST(CodexTurnRetryClientTest, InspectsTheLatestTurnOfEachSafeThread) {
  FakeCodexHome home;
  auto script = handshake();
  // Answer 1 holds two turns and the first one is used. The error for s2, the empty list for s3
  // and the numeric turn id for s6 each leave out one thread without failing the call. In answer 4
  // codexErrorInfo is an object and not a string, so the snapshot is kept without error info.
  const std::vector<std::string> answers = {
      turnsResponse(1, R"([{"id":"t1","status":"failed","error":{"codexErrorInfo":"serverOverloaded"}},{"id":"old"}])"),
      R"(send {"id":2,"error":{"code":-32600,"message":"thread not loaded"}})",
      turnsResponse(3, "[]"),
      turnsResponse(4, R"([{"id":"t4","status":"failed","error":{"codexErrorInfo":{"other":1}}}])"),
      turnsResponse(5, R"([{"id":"t5","status":"completed"}])"),
      turnsResponse(6, R"([{"id":7,"status":"completed"}])"),
  };
  for (const auto& answer : answers) {
    script.push_back("expect");
    script.push_back(answer);
  }
  home.script(script);
  // The unsafe a/b and the empty id use up no request number, so s2 is asked with id 2 and not 3.
  const std::vector<std::string> ids = {"s1", "a/b", "s2", "", "s3", "s4", "s5", "s6"};
  auto snapshots = CodexTurnRetryClient::inspect(ids, home.options());
  ASSERT_TRUE(snapshots.ok()) << snapshots.error().description();
  const std::vector<CodexTurnSnapshot> want = {
      {"s1", "t1", "failed", "serverOverloaded"},
      {"s4", "t4", "failed", std::nullopt},
      {"s5", "t5", "completed", std::nullopt},
  };
  EXPECT_EQ(*snapshots, want);
  EXPECT_TRUE((*snapshots)[0].isRetryableCapacityFailure());
  // A failed status alone is not enough: this turn has no error info, while the first one has
  // serverOverloaded.
  EXPECT_FALSE((*snapshots)[1].isRetryableCapacityFailure());
  std::vector<std::string> wantSent = {kInitializeRequest, kInitializedNotification};
  for (int i = 1; i <= 6; ++i) wantSent.push_back(turnsRequest(i, "s" + std::to_string(i)));
  EXPECT_EQ(home.received(), wantSent);
}

TEST(CodexTurnRetryClientTest, InspectsAtMostTwentyAndNothingForOnlyUnsafeIdentifiers) {
  FakeCodexHome home;
  auto script = handshake();
  for (int i = 1; i <= 20; ++i) {
    script.push_back("expect");
    script.push_back(turnsResponse(i, "[]"));
  }
  home.script(script);
  std::vector<std::string> ids;
  for (int i = 1; i <= 25; ++i) ids.push_back("s" + std::to_string(i));
  auto snapshots = CodexTurnRetryClient::inspect(ids, home.options());
  ASSERT_TRUE(snapshots.ok());
  const auto sent = home.received();
  // Two handshake lines and 20 requests make 22. The last five ids are dropped without an error.
  ASSERT_EQ(sent.size(), 22u);
  EXPECT_EQ(sent.back(), turnsRequest(20, "s20"));

  FakeCodexHome untouched;
  // No script is set for this home, because with no usable id the client must not start the peer;
  // the empty log below shows that it did not.
  auto none = CodexTurnRetryClient::inspect({"a/b", "", "x y"}, untouched.options());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(untouched.log().empty());
}

TEST(CodexTurnRetryClientTest, AGivenConnectionStaysRunningAndAnOwnConnectionIsStoppedOnFailure) {
  FakeCodexHome home;
  auto script = handshake();
  script.push_back("expect");
  script.push_back(turnsResponse(1, R"([{"id":"t1","status":"completed"}])"));
  home.script(script);
  auto connection = CodexAppServerConnection::start(home.options());
  ASSERT_TRUE(connection.ok());
  // The default options do not point at the fake peer, so the answer has to come over the given
  // connection.
  auto snapshots = CodexTurnRetryClient::inspect({"s1"}, {}, connection->get());
  ASSERT_TRUE(snapshots.ok());
  EXPECT_EQ(snapshots->size(), 1u);
  EXPECT_FALSE(processEnds((*connection)->childPid(), 0));
  (*connection)->stop();

  FakeCodexHome failing;
  // After the garbage answer the script ends in a hang, so the process is gone at the check below
  // only if inspect ended it before returning.
  failing.script({"expect", R"(send {"id":0,"result":{}})", "expect", "expect", "send garbage", "ignore-term", "hang"});
  auto failed = CodexTurnRetryClient::inspect({"s1"}, failing.options());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, Code::Unavailable);
  const auto pid = failing.logged("pid");
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_TRUE(processEnds(std::stoi(pid[0]), 0));
}

std::vector<std::string> retryScript(std::vector<std::string> afterStart) {
  auto script = handshake();
  script.push_back("expect");
  script.push_back(R"(send {"id":1,"result":{"thread":{"id":"s1"}}})");
  // The expect before this one took the resume request, id 1; this one takes the turn start, id 2.
  // So afterStart plays only once the start request has arrived, and the answer to it must carry
  // id 2.
  script.push_back("expect");
  script.insert(script.end(), afterStart.begin(), afterStart.end());
  return script;
}

TEST(CodexTurnRetryClientTest, RunsAnEmptyRetryAndWaitsForItsTurn) {
  FakeCodexHome home;
  // Two of these lines move the retry on: the answer with id 2, which names new-turn, and the
  // completion of that same turn. The completions of previous and other, the answer with the
  // unmatched id 55 and item/started are passed over. The approval request has id 0, as the
  // handshake did, but its method marks it as a request from the peer, so it gets an error reply
  // with the same id. The expect after it holds the script until that reply arrives.
  home.script(retryScript({
      R"(send {"method":"turn/completed","params":{"turn":{"id":"previous","status":"failed"}}})",
      R"(send {"id":2,"result":{"turn":{"id":"new-turn","status":"inProgress"}}})",
      R"(send {"id":55,"result":{}})",
      R"(send {"method":"item/started","params":{"turn":{"id":"new-turn"}}})",
      R"(send {"id":0,"method":"item/commandExecution/requestApproval","params":{"turnId":"new-turn"}})",
      "expect",
      R"(send {"method":"turn/completed","params":{"turn":{"id":"other","status":"completed"}}})",
      R"(send {"method":"turn/completed","params":{"turn":{"id":"new-turn","status":"failed","error":{"codexErrorInfo":"serverOverloaded"}}}})",
  }));
  std::vector<std::string> started;
  std::size_t linesWhenStarted = 0;
  auto result = CodexTurnRetryClient::runEmptyRetry("s1", home.options(), [&](const std::string& turn) {
    started.push_back(turn);
    linesWhenStarted = home.received().size();
  });
  // A turn that ends as failed still makes a successful call; its status and error info are in the
  // result.
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(*result, (CodexEmptyRetryResult{"new-turn", "failed", "serverOverloaded"}));
  EXPECT_EQ(started, std::vector<std::string>{"new-turn"});
  EXPECT_EQ(linesWhenStarted, 4u);  // before the approval request was answered
  EXPECT_EQ(home.received(),
            (std::vector<std::string>{
                kInitializeRequest, kInitializedNotification,
                R"({"id":1,"method":"thread\/resume","params":{"threadId":"s1"}})",
                R"({"id":2,"method":"turn\/start","params":{"input":[],"threadId":"s1","turnTrigger":"capacity_retry_manual"}})",
                R"({"error":{"code":-32601,"message":"not supported by this client"},"id":0})",
            }));
}

TEST(CodexTurnRetryClientTest, RetryFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    Code want;
    // True only where the peer names the turn before things go wrong, since the callback runs on
    // that answer.
    bool wantStarted = false;
  };
  // A writer conflict is recognised by its message, in the first case despite other capitals and
  // in the second without a code. Another resume error gives Unavailable.
  const std::vector<Case> kCases = {
      {"resume: an active writer, any case",
       [] {
         auto s = handshake();
         s.push_back("expect");
         s.push_back(R"(send {"id":1,"error":{"code":-32600,"message":"Thread Already Has An Active Writer"}})");
         return s;
       }(),
       Code::ActiveWriter},
      {"resume: a live local writer",
       [] {
         auto s = handshake();
         s.push_back("expect");
         s.push_back(R"(send {"id":1,"error":{"message":"thread already has a live local writer"}})");
         return s;
       }(),
       Code::ActiveWriter},
      {"resume: another error",
       [] {
         auto s = handshake();
         s.push_back("expect");
         s.push_back(R"(send {"id":1,"error":{"message":"no rollout found"}})");
         return s;
       }(),
       Code::Unavailable},
      {"start without a turn id", retryScript({R"(send {"id":2,"result":{"turn":{}}})"}), Code::Unavailable},
      {"output ends before completion",
       retryScript({R"(send {"id":2,"result":{"turn":{"id":"n"}}})", "close"}), Code::Unavailable, true},
      {"garbage", retryScript({"send nonsense"}), Code::Unavailable},
      {"handshake error", {"expect", R"(send {"id":0,"error":{"code":5}})"}, Code::Unavailable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCodexHome home;
    home.script(c.script);
    bool started = false;
    auto result = CodexTurnRetryClient::runEmptyRetry("s1", home.options(), [&](const std::string&) { started = true; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.want);
    EXPECT_EQ(started, c.wantStarted);
    if (c.want == Code::ActiveWriter) {
      // The client sends the slash escaped, so a search without the backslash would find nothing
      // and this check would pass whatever was sent.
      for (const auto& line : home.received()) EXPECT_EQ(line.find("turn\\/start"), std::string::npos);
    }
  }

  FakeCodexHome home;
  auto unsafe = CodexTurnRetryClient::runEmptyRetry("a/b", home.options(), [](const std::string&) {});
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().code, Code::Unavailable);
  EXPECT_TRUE(home.log().empty());
}

TEST(CodexTurnRetryClientTest, ErrorTexts) {
  const std::pair<Code, std::string> kTexts[] = {
      {Code::ExecutableUnavailable, "没有找到本机 Codex 命令。"},
      {Code::NodeUnavailable, "图形界面环境找不到 Node，无法启动 Codex"},
      {Code::ActiveWriter, "Codex Desktop 正在占用该会话。"},
      {Code::Unavailable, "Codex 空输入重试暂不可用。"},
      {Code::TimedOut, "Codex 空输入重试超时。"},
  };
  // The second member is left empty, so these texts come from the code alone.
  for (const auto& [code, text] : kTexts) EXPECT_EQ((CodexTurnRetryError{code, {}}).description(), text);
}

}  // namespace
}  // namespace velmoran::catalogs
