/*
 * Checks how Antigravity hook JSON becomes a ledger event and which acknowledgement text goes
 * back. Inputs are built from base() with keys laid over it by with(), dumped to text and
 * projected at the fixed time kNow. Event identifiers hash the provider, conversation, hook name
 * and a discriminator, which falls back to a hash of the input text. So the string that is
 * projected must be the very one that is hashed for the expected value.
 */
#include "intake/antigravity_hook_projector.h"

#include <gtest/gtest.h>

#include "hook_test_inputs.h"
#include "platform/sha256.h"

namespace velmoran::intake {
namespace {

using namespace hook_test;

// The smallest input the projector accepts. The expected identifiers spell out conv-1, so a new
// conversation here must be changed there too.
json base(const char* hook) {
  return {{"conversationId", "conv-1"}, {"hookEventName", hook}, {"cwd", "/home/me/app"}};
}

// Besides type and payload, each accepted row fixes which field tells two calls of one hook apart:
// the invocation number, the tool call's id, the execution or step number, or the input hash when
// none is given.
TEST(AntigravityHookProjectorTest, MapsEveryHookOfTheTable) {
  struct Case {
    const char* name;
    json input;
    // Empty means the projector must refuse the whole input, not return an event with gaps.
    std::optional<AgentEventType> wantType;
    Payload wantPayload;
    std::string wantDiscriminator;  // "H" for the input hash
  };
  // An error outranks a cancelled reason, so USER_CANCELED together with an error ends as failed.
  // A step number must be a JSON integer: -1 is taken and becomes the text "-1", while "3" and 3.5
  // refuse the event.
  const Case kCases[] = {
      {"SessionStart", with(base("SessionStart"), {{"modelName", "gemini"}}), AgentEventType::SessionStarted,
       {{"model", "gemini"}}, "session_start"},
      {"PreInvocation", with(base("PreInvocation"), {{"invocationNum", 2}}), AgentEventType::UserPrompt, {}, "2"},
      {"PostInvocation without number", base("PostInvocation"), AgentEventType::ToolFinished, {}, "H"},
      {"PostToolUse with call id", with(base("PostToolUse"), {{"toolCall", {{"id", "tc1"}, {"name", "edit"}}}}),
       AgentEventType::ToolFinished, {{"tool_name", "edit"}}, "tc1"},
      {"PostToolUse with error", with(base("PostToolUse"), {{"stepIdx", 3}, {"error", "denied"}}),
       AgentEventType::ToolFailed, {{"error_code", "tool_reported_error"}}, "3"},
      {"PostToolUse with nothing", base("PostToolUse"), AgentEventType::ToolFinished, {}, "H"},
      {"Stop error reason", with(base("Stop"), {{"terminationReason", "error"}, {"executionNum", 7}}),
       AgentEventType::SessionEnded, {{"result", "failed"}, {"error_code", "antigravity_error"}}, "7"},
      {"Stop cancelled", with(base("Stop"), {{"terminationReason", "USER_CANCELED"}, {"stepIdx", 3}}),
       AgentEventType::SessionEnded, {{"result", "cancelled"}}, "3"},
      {"Stop cancelled but error", with(base("Stop"), {{"terminationReason", "USER_CANCELED"}, {"error", "x"}}),
       AgentEventType::SessionEnded, {{"result", "failed"}, {"error_code", "antigravity_error"}}, "H"},
      {"Stop other reason", with(base("Stop"), {{"terminationReason", "DONE"}, {"stepIdx", -1}}),
       AgentEventType::SessionEnded, {{"result", "completed"}}, "-1"},
      {"PreToolUse is not a hook here", base("PreToolUse"), std::nullopt, {}, ""},
      {"stepIdx as text", with(base("Stop"), {{"stepIdx", "3"}}), std::nullopt, {}, ""},
      {"stepIdx fractional", with(base("Stop"), {{"stepIdx", 3.5}}), std::nullopt, {}, ""},
      {"toolCall not an object", with(base("PostToolUse"), {{"toolCall", json::array()}}), std::nullopt, {}, ""},
      {"toolCall name a number", with(base("PostToolUse"), {{"toolCall", {{"name", 1}}}}), std::nullopt, {}, ""},
      {"workspacePaths with a number", with(base("Stop"), {{"workspacePaths", {1}}}), std::nullopt, {}, ""},
      {"snake-case keys only", {{"session_id", "s"}, {"hook_event_name", "Stop"}}, std::nullopt, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.input.dump();
    const auto event = AntigravityHookProjector::project(input, kNow);
    ASSERT_EQ(event.has_value(), c.wantType.has_value());
    // Refused rows end here. The assertion above has already shown that the row expects no event,
    // so wantType can be read below.
    if (!event) continue;
    EXPECT_EQ(event->type, *c.wantType);
    EXPECT_EQ(event->payload, c.wantPayload);
    // For the row with executionNum 7 the identifier is the hash of "antigravity|conv-1|Stop|7";
    // for an "H" row the last part is itself the hex hash of the dumped input.
    const std::string discriminator = c.wantDiscriminator == "H" ? Sha256::hex(input) : c.wantDiscriminator;
    EXPECT_EQ(event->eventID, Sha256::hex("antigravity|conv-1|" + c.input["hookEventName"].get<std::string>() + "|" +
                                          discriminator));
    EXPECT_EQ(event->provider, "antigravity");
    EXPECT_EQ(event->sessionID, "conv-1");
    EXPECT_EQ(event->parentSessionID, std::nullopt);
  }
}

// The calls before and after one invocation must share a turn, so the turn is built from the
// invocation number alone and not from the hook name. Stop carries no number and gets no turn.
TEST(AntigravityHookProjectorTest, TurnsAreInvocations) {
  const auto pre = AntigravityHookProjector::project(with(base("PreInvocation"), {{"invocationNum", 2}}).dump(), kNow);
  const auto post = AntigravityHookProjector::project(with(base("PostInvocation"), {{"invocationNum", 2}}).dump(), kNow);
  ASSERT_TRUE(pre && post);
  EXPECT_EQ(pre->turnID, "inv-2");
  EXPECT_EQ(post->turnID, "inv-2");
  EXPECT_EQ(AntigravityHookProjector::project(base("Stop").dump(), kNow)->turnID, std::nullopt);
}

// The trimmed cwd comes first; when it is blank or null, the first usable workspace entry takes
// its place.
TEST(AntigravityHookProjectorTest, WorkingDirectoryFromCwdOrWorkspaces) {
  struct Case {
    const char* name;
    json extra;
    std::optional<std::string> wantPath;
    std::optional<std::string> wantProject;
  };
  const Case kCases[] = {
      {"cwd trimmed", {{"cwd", "  /home/me/app \n"}}, "/home/me/app", "app"},
      {"root cwd", {{"cwd", "/"}}, "/", std::nullopt},
      {"blank cwd, then an empty entry, then a URI",
       {{"cwd", "   "}, {"workspacePaths", {"", "file:///Users/me/app"}}}, "/Users/me/app", "app"},
      {"percent-escaped URI with host", {{"cwd", nullptr}, {"workspacePaths", {"file://localhost/a/my%20app?x=1"}}},
       "/a/my app", "my app"},
      {"URI without a path is skipped", {{"cwd", nullptr}, {"workspacePaths", {"file://host", "/plain/path"}}},
       "/plain/path", "path"},
      {"nothing usable", {{"cwd", nullptr}, {"workspacePaths", {"", "a\tb"}}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto event = AntigravityHookProjector::project(with(base("Stop"), c.extra).dump(), kNow);
    ASSERT_TRUE(event);
    // The digest covers the cleaned path, so "  /home/me/app \n" hashes the same as
    // "/home/me/app".
    EXPECT_EQ(event->cwdDigest, c.wantPath ? std::optional("sha256:" + Sha256::hex(*c.wantPath)) : std::nullopt);
    EXPECT_EQ(event->projectName, c.wantProject);
  }
}

// The hook name is matched by exact case, and every reply ends in a newline. Empty input still
// gets an empty object, so the caller has JSON to print.
TEST(AntigravityHookProjectorTest, AcknowledgesStopWithADecision) {
  EXPECT_EQ(AntigravityHookProjector::acknowledgementJSON(base("Stop").dump()), "{\"decision\":\"stop\"}\n");
  EXPECT_EQ(AntigravityHookProjector::acknowledgementJSON(base("stop").dump()), "{}\n");
  EXPECT_EQ(AntigravityHookProjector::acknowledgementJSON(base("PreInvocation").dump()), "{}\n");
  EXPECT_EQ(AntigravityHookProjector::acknowledgementJSON(""), "{}\n");
}

}  // namespace
}  // namespace velmoran::intake
