/*
 * Checks that DeepSeek hook input gives the same events as the Codex projector apart from
 * provider, source and identifier prefix. Two differences are tested: permission requests are
 * dropped, and a text tool result is searched for an exit code. Several tests run both projectors
 * on one input to compare them.
 */
#include "intake/deepseek_hook_projector.h"

#include <gtest/gtest.h>

#include "hook_test_inputs.h"
#include "intake/codex_hook_projector.h"

namespace velmoran::intake {
namespace {

using namespace hook_test;

json base(const char* hook) { return {{"session_id", "s1"}, {"hook_event_name", hook}, {"cwd", "/home/me/project"}}; }

TEST(DeepSeekHookProjectorTest, RelabelsCodexEventsAndDropsPermissionRequests) {
  const std::string stop = base("Stop").dump();
  const auto codex = CodexHookProjector::project(stop, kNow);
  const auto event = DeepSeekHookProjector::project(stop, kNow);
  ASSERT_TRUE(codex && event);
  EXPECT_EQ(event->provider, "deepseek");
  EXPECT_EQ(event->source, "deepseek-hooks-bridge-codex");
  EXPECT_EQ(event->eventID, "deepseek-" + codex->eventID);
  // The nine characters of "deepseek-" plus 64 hex digits of SHA-256.
  EXPECT_EQ(event->eventID.size(), 73u);
  EXPECT_EQ(event->payload, codex->payload);
  EXPECT_EQ(event->sessionID, codex->sessionID);
  EXPECT_EQ(event->payloadDigest, codex->payloadDigest);

  // This input has the turn and tool name that the Codex projector needs for a request, so the
  // refusal is DeepSeek's own.
  EXPECT_FALSE(DeepSeekHookProjector::project(
      with(base("PermissionRequest"), {{"turn_id", "t1"}, {"tool_name", "Bash"}}).dump(), kNow));
  EXPECT_FALSE(DeepSeekHookProjector::project("[]", kNow));
}

// The bridge's tool result is text; a failed command's ends "[exit code: N]".
TEST(DeepSeekHookProjectorTest, AnExitCodeTrailerOtherThanZeroIsAToolFailure) {
  struct Case {
    const char* name;
    const char* response;
    bool failed;
  };
  // The trailer must be the very last text, have a blank after the colon and hold a whole number.
  // Zero in any length is success, so "000" passes, and -1 fails. With "[exit code: 3] [exit code:
  // 0]" only the last counts, giving no failure.
  const Case kCases[] = {
      {"exit code 3", "[stderr]\nfailing\n[exit code: 3]", true},
      {"exit code 0", "done\n[exit code: 0]", false},
      {"negative", "[exit code: -1]", true},
      {"zeros", "[exit code: 000]", false},
      {"no trailer", "hello\n", false},
      {"refused call", "Error: invalid arguments: description is required", false},
      {"not a number", "[exit code: x]", false},
      {"no number", "[exit code: ]", false},
      {"no blank", "[exit code:3]", false},
      {"number and text", "[exit code: 3x]", false},
      {"not at the end", "[exit code: 3]\nthen more", false},
      {"newline after", "[exit code: 3]\n", false},
      {"earlier trailer", "[exit code: 3] [exit code: 0]", false},
  };
  const json call = with(base("PostToolUse"), {{"tool_name", "bash"},
                                               {"tool_use_id", "call_mock_1"},
                                               {"turn_id", "1"},
                                               {"model", ""},
                                               {"tool_input", {{"command", "false"}}}});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string input = with(call, {{"tool_response", c.response}}).dump();
    const auto event = DeepSeekHookProjector::project(input, kNow);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, c.failed ? AgentEventType::ToolFailed : AgentEventType::ToolFinished);
    // The empty model in the call must not show up as a key.
    Payload want = {{"tool_name", "bash"}};
    if (c.failed) want["error_code"] = "tool_exit_nonzero";
    EXPECT_EQ(event->payload, want);
    // Codex sends its results as objects: its text result stays as it was.
    EXPECT_EQ(CodexHookProjector::project(input, kNow)->type, AgentEventType::ToolFinished);
  }
}

}  // namespace
}  // namespace velmoran::intake
