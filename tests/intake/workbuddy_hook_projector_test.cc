/*
 * Feeds single hook documents, as JSON text plus a clock value, to the projector and checks the
 * one event, or none, that comes back. The main table rebuilds the expected hashes from the very
 * bytes it passed in, so it pins the recipe of the identifiers as well as type and payload. The
 * other tests cover subagent sessions, optional values that are dropped while the event survives,
 * and the separate question whether a document is a notification to be ignored.
 */
#include "intake/workbuddy_hook_projector.h"

#include <gtest/gtest.h>

#include "hook_test_inputs.h"
#include "platform/sha256.h"

namespace velmoran::intake {
namespace {

using namespace hook_test;

// The expected values lean on these fields: "wb-1" enters the identifiers, "app" is the last part
// of the path, and "hunyuan" is added to each expected payload. A change here has to be repeated
// in those literals.
json base(const char* hook) {
  return {{"session_id", "wb-1"}, {"hook_event_name", hook}, {"cwd", "/home/me/app"}, {"model", "hunyuan"}};
}

TEST(WorkBuddyHookProjectorTest, MapsEveryHookOfTheTable) {
  struct Case {
    const char* name;
    json input;
    // Without a value the input must give no event, and the two columns after it are not read.
    std::optional<AgentEventType> wantType;
    Payload wantPayload;  // besides "model"
    // Other texts stand for themselves, as "t1" or "startup" do. The two placeholders are needed
    // because a hash of the input is known only once the input has been dumped.
    std::string wantDiscriminator;  // "H" for the input hash, "REQ" for the request identifier
  };
  const Case kCases[] = {
      {"SessionStart with source", with(base("SessionStart"), {{"source", "startup"}}),
       AgentEventType::SessionStarted, {}, "startup"},
      {"SessionStart without source", base("SessionStart"), AgentEventType::SessionStarted, {}, "H"},
      {"UserPromptSubmit", with(base("UserPromptSubmit"), {{"turn_id", "t1"}}), AgentEventType::UserPrompt, {}, "t1"},
      {"PreToolUse without tool_use_id", with(base("PreToolUse"), {{"tool_name", "Read"}}),
       AgentEventType::ToolStarted, {{"tool_name", "Read"}}, "H"},
      {"PreToolUse without tool", base("PreToolUse"), std::nullopt, {}, ""},
      {"PostToolUse failing", with(base("PostToolUse"),
                                   {{"tool_name", "Bash"}, {"tool_use_id", "u1"}, {"tool_response", {{"exit_code", 1}}}}),
       AgentEventType::ToolFailed, {{"tool_name", "Bash"}, {"error_code", "tool_exit_nonzero"}}, "u1"},
      {"PostToolUse fine", with(base("PostToolUse"), {{"tool_name", "Bash"}, {"tool_use_id", "u1"}}),
       AgentEventType::ToolFinished, {{"tool_name", "Bash"}}, "u1"},
      {"PostToolUseFailure interrupted", with(base("PostToolUseFailure"), {{"tool_name", "Bash"}, {"is_interrupt", true}}),
       AgentEventType::SessionEnded, {{"result", "cancelled"}}, "H"},
      {"PostToolUseFailure", with(base("PostToolUseFailure"), {{"tool_name", "Bash"}, {"is_interrupt", false}}),
       AgentEventType::ToolFailed, {{"tool_name", "Bash"}, {"error_code", "tool_reported_error"}}, "H"},
      {"PostToolUseFailure without tool", base("PostToolUseFailure"), AgentEventType::ToolFailed,
       {{"error_code", "tool_reported_error"}}, "H"},
      {"is_interrupt as text", with(base("PostToolUseFailure"), {{"is_interrupt", "yes"}}), std::nullopt, {}, ""},
      {"Notification without type", base("Notification"), AgentEventType::QuestionRequested, {{"request_id", "REQ"}},
       "REQ"},
      {"Notification in capitals", with(base("Notification"), {{"notification_type", "Question_PROMPT"}}),
       AgentEventType::QuestionRequested, {{"request_id", "REQ"}}, "REQ"},
      {"Notification untracked", with(base("Notification"), {{"notification_type", "idle_prompt"}}), std::nullopt, {},
       ""},
      {"PermissionRequest", with(base("PermissionRequest"), {{"tool_name", "Bash"}}), AgentEventType::QuestionRequested,
       {{"tool_name", "Bash"}, {"request_id", "REQ"}}, "REQ"},
      {"SubagentStart", with(base("SubagentStart"), {{"agent_id", "a1"}, {"agent_type", "coder"}}),
       AgentEventType::SubagentStarted, {{"agent_id", "a1"}, {"agent_type", "coder"}}, "a1"},
      {"Stop", with(base("Stop"), {{"turn_id", "t9"}}), AgentEventType::SessionEnded, {{"result", "completed"}}, "t9"},
      {"StopFailure", with(base("StopFailure"), {{"error", "boom"}}), AgentEventType::SessionEnded,
       {{"result", "failed"}, {"error_code", "workbuddy_failed"}}, "H"},
      {"SessionEnd with reason", with(base("SessionEnd"), {{"reason", "logout"}}), AgentEventType::SessionEnded,
       {{"result", "closed"}}, "logout"},
      {"161-byte session", with(base("Stop"), {{"session_id", std::string(161, 's')}}), std::nullopt, {}, ""},
      {"unknown hook", base("Compact"), std::nullopt, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Dumped once and kept, since the hash further down must cover exactly the bytes that were
    // projected.
    const std::string input = c.input.dump();
    const auto event = WorkBuddyHookProjector::project(input, kNow);
    // Has to stop the test on a mismatch: the code after it dereferences both the event and the
    // wanted type.
    ASSERT_EQ(event.has_value(), c.wantType.has_value());
    if (!event) continue;
    const std::string hash = Sha256::hex(input);
    Payload want = c.wantPayload;
    want["model"] = "hunyuan";
    std::string requestID;
    // The table only marks that a request identifier is expected. Its value depends on the input
    // hash, so the mark is replaced before the payloads are compared.
    if (want.count("request_id") != 0) {
      // A notification type enters in lower case, so "Question_PROMPT" counts as
      // "question_prompt", and a missing type counts as "permission_prompt". Testing for presence
      // is enough because "Question_PROMPT" is the only type in the table that leads to an event.
      // A row with another tracked type, or a permission request for a tool other than Bash, needs
      // this expression extended.
      const std::string detail = c.input["hook_event_name"] == "Notification"
                                     ? "Notification|" + (c.input.contains("notification_type")
                                                             ? std::string("question_prompt")
                                                             : std::string("permission_prompt"))
                                     : "PermissionRequest|Bash";
      requestID = Sha256::hex("wb-1|" + detail + "|" + hash);
      want["request_id"] = requestID;
    }
    EXPECT_EQ(event->type, *c.wantType);
    EXPECT_EQ(event->payload, want);
    const std::string discriminator =
        c.wantDiscriminator == "H" ? hash : c.wantDiscriminator == "REQ" ? requestID : c.wantDiscriminator;
    // The clock is not part of the identifier, so the same hook delivered twice is recognised as
    // one event. "SessionStart with source" hashes "workbuddy|wb-1|SessionStart|startup". The
    // outcome is not part of it either: both PostToolUse rows with "u1" get the same identifier,
    // although one failed and the other finished.
    EXPECT_EQ(event->eventID, Sha256::hex("workbuddy|wb-1|" + c.input["hook_event_name"].get<std::string>() + "|" +
                                          discriminator));
    EXPECT_EQ(event->provider, "workbuddy");
    EXPECT_EQ(event->projectName, "app");
    EXPECT_EQ(event->cwdDigest, "sha256:" + Sha256::hex("/home/me/app"));
  }
}

TEST(WorkBuddyHookProjectorTest, SubagentSessionsAndUnsafeOptionalValues) {
  const auto sub = WorkBuddyHookProjector::project(with(base("SubagentStop"), {{"agent_id", "a1"}}).dump(), kNow);
  ASSERT_TRUE(sub);
  // A subagent gets a session of its own, derived from parent session and agent, so "a1" under
  // another parent would be a different session. The link back is kept in the parent field.
  EXPECT_EQ(sub->sessionID, "subagent:" + Sha256::hex("wb-1|a1"));
  EXPECT_EQ(sub->parentSessionID, "wb-1");
  EXPECT_EQ(sub->payload.at("model"), "hunyuan");

  // Each of these values is unusable in its own way: too long, holding a newline, or empty. They
  // are optional, so only the fields disappear. The same length of 161 bytes in the session
  // identifier costs the whole event in the table above.
  const auto unsafe = WorkBuddyHookProjector::project(
      with(base("Stop"), {{"model", std::string(161, 'm')}, {"turn_id", "t\n1"}, {"cwd", ""}}).dump(), kNow);
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->payload.count("model"), 0u);
  EXPECT_EQ(unsafe->turnID, std::nullopt);
  EXPECT_EQ(unsafe->cwdDigest, std::nullopt);
}

// True is reserved for a readable notification whose type is text and not tracked. A missing type
// is false because it becomes a question, and a numeric type or broken JSON is false so that
// malformed input does not pass for an ignored notification.
TEST(WorkBuddyHookProjectorTest, IgnoresOnlyUntrackedNotifications) {
  struct Case {
    std::string input;
    bool want;
  };
  const Case kCases[] = {
      {with(base("Notification"), {{"notification_type", "idle_prompt"}}).dump(), true},
      {with(base("Notification"), {{"notification_type", "ELICITATION_DIALOG"}}).dump(), false},
      {base("Notification").dump(), false},
      {with(base("Stop"), {{"notification_type", "idle_prompt"}}).dump(), false},
      {with(base("Notification"), {{"notification_type", 3}}).dump(), false},
      {"not json", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(WorkBuddyHookProjector::isIgnoredNotification(c.input), c.want);
  }
  EXPECT_EQ(WorkBuddyHookProjector::kAcknowledgement.size(), 40u);
}

}  // namespace
}  // namespace velmoran::intake
