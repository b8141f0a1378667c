/*
 * Checks how the newest finished Codex reply is fetched and picked. latestCompletedReply works on
 * a decoded response, so its rules are tested straight from a table, while read is run against a
 * scripted fake command that answers line by line. Failures of both come back as a code, and the
 * last test pins the text shown for each code.
 */
#include "catalogs/codex_latest_reply_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogs/codex_peer_fixture.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::handshake;
using codex_peer_fixture::kInitializedNotification;
using codex_peer_fixture::kInitializeRequest;
using Code = CodexLatestReplyReaderError::Code;

constexpr const char* kThread = "0199a213-81c0-7800-8aa1-bbab2a035a53";

nlohmann::json agentMessage(const std::string& text, std::optional<std::string> phase = "final_answer") {
  nlohmann::json item = {{"type", "agentMessage"}, {"text", text}};
  if (phase) item["phase"] = *phase;
  return {{"completedAtMs", 1740816930250}, {"item", item}};
}

// Whatever JSON is passed becomes data, so an object here makes a response without a data array.
nlohmann::json itemsResponse(nlohmann::json entries) {
  return {{"id", 1}, {"result", {{"data", std::move(entries)}}}};
}

TEST(CodexLatestReplyReaderTest, PicksTheNewestCompletedFinalAnswer) {
  const std::string atLimit(CodexLatestReplyReader::kMaxReplyBytes, 'a');
  auto withoutCompleted = agentMessage("no completion time counts");
  withoutCompleted.erase("completedAtMs");
  auto unfinished = agentMessage("unfinished");
  unfinished["completedAtMs"] = 0;
  struct Case {
    const char* name;
    nlohmann::json entries;
    std::optional<std::string> want;
    // Cases that expect no reply get this code unless they name another; where a reply is expected
    // it isn't read.
    Code wantError = Code::NoCompletedReply;
  };
  // Entries run from newest to oldest, and the search moves on past one that doesn't qualify.
  // Length is measured after trimming: a limit-sized text with a space on each side passes, though
  // it is two bytes over as sent. A newest reply that is too long ends the search with
  // ReplyTooLong and does not give way to the older "short".
  const std::vector<Case> kCases = {
      {"another phase is skipped", {agentMessage("draft", "commentary"), agentMessage("answer")}, "answer"},
      {"phase final counts", {agentMessage("x", "final")}, "x"},
      {"no phase never counts", {agentMessage("x", std::nullopt)}, std::nullopt},
      {"completedAtMs 0 is skipped; missing counts", {unfinished, withoutCompleted}, "no completion time counts"},
      {"blank text is skipped", {agentMessage(" \n\t\u3000"), agentMessage("next")}, "next"},
      {"trimmed, inner breaks kept", {agentMessage("\n  line one\n\nline two  \n")}, "line one\n\nline two"},
      {"format characters dropped", {agentMessage("a\u200Bb\u202Ec\x07")}, "abc"},
      {"other item types", {{{"item", {{"type", "userMessage"}, {"text", "q"}, {"phase", "final"}}}}}, std::nullopt},
      {"exactly the limit", {agentMessage(" " + atLimit + " ")}, atLimit},
      {"one byte over, an older short one exists", {agentMessage(atLimit + "b"), agentMessage("short")},
       std::nullopt, Code::ReplyTooLong},
      {"no data array", nlohmann::json::object(), std::nullopt, Code::SessionUnavailable},
      {"an entry that is not an object", {1}, std::nullopt, Code::SessionUnavailable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = CodexLatestReplyReader::latestCompletedReply(itemsResponse(c.entries));
    if (c.want) {
      ASSERT_TRUE(reply.ok()) << reply.error().description();
      EXPECT_EQ(*reply, *c.want);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().code, c.wantError);
    }
  }
}

TEST(CodexLatestReplyReaderTest, AsksForTheFiftyNewestItems) {
  FakeCodexHome home;
  auto script = handshake();
  script.push_back("expect");
  script.push_back("send " + itemsResponse({agentMessage("  hello  ")}).dump());
  home.script(script);
  auto reply = CodexLatestReplyReader::read(kThread, home.options());
  ASSERT_TRUE(reply.ok()) << reply.error().description();
  EXPECT_EQ(*reply, "hello");
  // The lines are compared as raw text, so the key order and the escaped slashes in the method
  // name are part of what is checked.
  EXPECT_EQ(home.received(),
            (std::vector<std::string>{kInitializeRequest, kInitializedNotification,
                                      std::string(R"({"id":1,"method":"thread\/items\/list","params":{"limit":50,)") +
                                          R"("sortDirection":"desc","threadId":")" + kThread + R"("}})"}));
}

TEST(CodexLatestReplyReaderTest, MapsFailuresAndRefusesUnsafeIdentifiersWithoutAChild) {
  FakeCodexHome home;
  home.script({});
  for (const std::string& id : std::vector<std::string>{"", "a/b", "a b", "é", std::string(161, 'a')}) {
    SCOPED_TRACE(id);
    auto reply = CodexLatestReplyReader::read(id, home.options());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, Code::SessionUnavailable);
  }
  // An empty log shows that the ids were refused before the command was started; a later refusal
  // could return the same code but would leave traces here.
  EXPECT_TRUE(home.log().empty());

  struct Case {
    const char* name;
    std::vector<std::string> afterHandshake;
    Code want;
  };
  // The first case has a valid empty result, which without the error key would give
  // NoCompletedReply as in the third case. The mere presence of the key therefore decides.
  const std::vector<Case> kCases = {
      {"an error member, even null", {"expect", R"(send {"id":1,"error":null,"result":{"data":[]}})"},
       Code::SessionUnavailable},
      {"an error object", {"expect", R"(send {"id":1,"error":{"code":-32601}})"}, Code::SessionUnavailable},
      {"no completed reply", {"expect", R"(send {"id":1,"result":{"data":[]}})"}, Code::NoCompletedReply},
      {"garbage", {"expect", "send ]"}, Code::SessionUnavailable},
      {"ends early", {"exit 0"}, Code::SessionUnavailable},
      {"time limit", {"ignore-term", "hang"}, Code::TimedOut},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCodexHome peer;
    auto script = handshake();
    script.insert(script.end(), c.afterHandshake.begin(), c.afterHandshake.end());
    peer.script(script);
    // Only the hanging peer gets the short limit, so that case ends quickly; the others get 20, so
    // a slow start isn't mistaken for a timeout.
    auto reply = CodexLatestReplyReader::read(kThread, peer.options(c.want == Code::TimedOut ? 0.3 : 20));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, c.want);
  }

  testing::TempHome empty;
  auto options = home.options();
  // The new home holds no codex command, so the lookup fails before any exchange, although the
  // other options are unchanged.
  options.home = empty.path();
  auto missing = CodexLatestReplyReader::read(kThread, options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Code::ExecutableUnavailable);
}

// Whole texts are compared, so a changed word in a message needs a change here too.
TEST(CodexLatestReplyReaderTest, ErrorTexts) {
  const std::pair<Code, std::string> kTexts[] = {
      {Code::ExecutableUnavailable, "没有找到本机 Codex 命令。"},
      {Code::SessionUnavailable, "无法读取当前 Codex 会话。"},
      {Code::NoCompletedReply, "当前会话还没有完整的 Codex 回复可朗读。"},
      {Code::ReplyTooLong, "当前回复过长，暂不支持朗读。"},
      {Code::TimedOut, "读取 Codex 回复超时，请稍后重试。"},
  };
  for (const auto& [code, text] : kTexts) EXPECT_EQ((CodexLatestReplyReaderError{code, {}}).description(), text);
}

}  // namespace
}  // namespace velmoran::catalogs
