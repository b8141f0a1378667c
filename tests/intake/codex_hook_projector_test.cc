/*
 * Checks how Codex hook JSON becomes ledger events, which hooks need a JSON acknowledgement, and
 * how a whole turn ends in a real ledger. Inputs start from base(), with() lays keys over them,
 * and the dumped text is what the projector reads and partly hashes. The table covers types and
 * payloads, and later tests cover identifiers, child sessions and working directories. The last
 * test feeds events to a SQLite store in hook order, where the request identifier made by the
 * projector links the user's decision to the outcome.
 */
#include "intake/codex_hook_projector.h"

#include <gtest/gtest.h>

#include "hook_test_inputs.h"
#include "ledger/sqlite_store.h"
#include "platform/sha256.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace velmoran::intake {
namespace {

using namespace hook_test;

// Session s1 and this cwd are repeated in the expected hashes and project names below, so change
// them together.
json base(const char* hook) { return {{"session_id", "s1"}, {"hook_event_name", hook}, {"cwd", "/Users/me/project"}}; }

TEST(CodexHookProjectorTest, MapsEveryHookOfTheTable) {
  struct Case {
    const char* name;
    json input;
    std::optional<AgentEventType> wantType;
    // Compared as a whole map, so a key that should not be there fails the row as well. This is
    // how the UserPromptSubmit row shows that the prompt text never reaches the payload.
    Payload wantPayload;
  };
  // The call id is needed for the event to exist but is not expected in the payload; only the name
  // and the model are.
  const json tool = {{"tool_use_id", "call_1"}, {"tool_name", "Bash"}, {"model", "gpt-5"}};
  // A missing, empty or overlong identifier that the hook needs refuses the event, whereas an
  // overlong model is only left out. A model of the wrong JSON type refuses it again, and null
  // counts as absent. In a tool response, exit code 2 or true means failure, 2.5 is ignored, any
  // error value but null counts, even false, and is_error as text does not.
  const Case kCases[] = {
      {"SessionStart", with(base("SessionStart"), {{"model", "gpt-5"}}), AgentEventType::SessionStarted,
       {{"model", "gpt-5"}}},
      {"UserPromptSubmit", with(base("UserPromptSubmit"), {{"turn_id", "t1"}, {"prompt", "secret"}}),
       AgentEventType::UserPrompt, {}},
      {"UserPromptSubmit without turn", base("UserPromptSubmit"), std::nullopt, {}},
      {"PreToolUse", with(base("PreToolUse"), tool), AgentEventType::ToolStarted,
       {{"tool_name", "Bash"}, {"model", "gpt-5"}}},
      {"PreToolUse without tool_use_id", with(base("PreToolUse"), {{"tool_name", "Bash"}}), std::nullopt, {}},
      {"PreToolUse with empty tool_use_id", with(base("PreToolUse"), {{"tool_use_id", ""}, {"tool_name", "Bash"}}),
       std::nullopt, {}},
      {"PreToolUse with a 161-byte tool name",
       with(base("PreToolUse"), {{"tool_use_id", "c"}, {"tool_name", std::string(161, 'x')}}), std::nullopt, {}},
      {"PostToolUse exit code 2", with(with(base("PostToolUse"), tool), {{"tool_response", {{"exit_code", 2}}}}),
       AgentEventType::ToolFailed, {{"tool_name", "Bash"}, {"model", "gpt-5"}, {"error_code", "tool_exit_nonzero"}}},
      {"PostToolUse exit 0 and Completed",
       with(with(base("PostToolUse"), tool), {{"tool_response", {{"exit_code", 0}, {"status", "Completed"}}}}),
       AgentEventType::ToolFinished, {{"tool_name", "Bash"}, {"model", "gpt-5"}}},
      {"PostToolUse status FAILED", with(with(base("PostToolUse"), tool), {{"tool_response", {{"status", "FAILED"}}}}),
       AgentEventType::ToolFailed,
       {{"tool_name", "Bash"}, {"model", "gpt-5"}, {"error_code", "tool_reported_error"}}},
      {"PostToolUse error null", with(with(base("PostToolUse"), tool), {{"tool_response", {{"error", nullptr}}}}),
       AgentEventType::ToolFinished, {{"tool_name", "Bash"}, {"model", "gpt-5"}}},
      {"PostToolUse error false", with(with(base("PostToolUse"), tool), {{"tool_response", {{"error", false}}}}),
       AgentEventType::ToolFailed,
       {{"tool_name", "Bash"}, {"model", "gpt-5"}, {"error_code", "tool_reported_error"}}},
      {"PostToolUse is_error as text", with(with(base("PostToolUse"), tool), {{"tool_response", {{"is_error", "true"}}}}),
       AgentEventType::ToolFinished, {{"tool_name", "Bash"}, {"model", "gpt-5"}}},
      {"PostToolUse isError 1", with(with(base("PostToolUse"), tool), {{"tool_response", {{"isError", 1}}}}),
       AgentEventType::ToolFailed,
       {{"tool_name", "Bash"}, {"model", "gpt-5"}, {"error_code", "tool_reported_error"}}},
      {"PostToolUse exit code true", with(with(base("PostToolUse"), tool), {{"tool_response", {{"exit_code", true}}}}),
       AgentEventType::ToolFailed, {{"tool_name", "Bash"}, {"model", "gpt-5"}, {"error_code", "tool_exit_nonzero"}}},
      {"PostToolUse exit code 2.5", with(with(base("PostToolUse"), tool), {{"tool_response", {{"exit_code", 2.5}}}}),
       AgentEventType::ToolFinished, {{"tool_name", "Bash"}, {"model", "gpt-5"}}},
      {"SubagentStart", with(base("SubagentStart"), {{"agent_id", "a1"}, {"agent_type", "explorer"}}),
       AgentEventType::SubagentStarted, {{"agent_id", "a1"}, {"agent_type", "explorer"}}},
      {"SubagentStop without agent", base("SubagentStop"), std::nullopt, {}},
      {"Stop", base("Stop"), AgentEventType::SessionEnded, {{"result", "completed"}}},
      {"StopFailure with error", with(base("StopFailure"), {{"error", "overloaded"}}), AgentEventType::SessionEnded,
       {{"result", "failed"}, {"error_code", "provider_error"}}},
      {"StopFailure without error", base("StopFailure"), AgentEventType::SessionEnded, {{"result", "failed"}}},
      {"SessionEnd", base("SessionEnd"), AgentEventType::SessionEnded, {{"result", "closed"}}},
      {"Interrupt", with(base("Interrupt"), {{"turn_id", "t1"}}), AgentEventType::SessionEnded,
       {{"result", "cancelled"}}},
      {"Interrupt without turn", base("Interrupt"), std::nullopt, {}},
      {"stop in lower case", base("stop"), std::nullopt, {}},
      {"Notification", base("Notification"), std::nullopt, {}},
      {"no session", {{"hook_event_name", "Stop"}}, std::nullopt, {}},
      {"empty session", with(base("Stop"), {{"session_id", ""}}), std::nullopt, {}},
      {"161-byte session", with(base("Stop"), {{"session_id", std::string(161, 's')}}), std::nullopt, {}},
      {"session with a line break", with(base("Stop"), {{"session_id", "s\n1"}}), std::nullopt, {}},
      {"no hook name", {{"session_id", "s1"}}, std::nullopt, {}},
      {"model as a number", with(base("SessionStart"), {{"model", 5}}), std::nullopt, {}},
      {"null model is absent", with(base("SessionStart"), {{"model", nullptr}}), AgentEventType::SessionStarted, {}},
      {"unsafe model left out", with(base("SessionStart"), {{"model", std::string(161, 'm')}}),
       AgentEventType::SessionStarted, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto event = CodexHookProjector::project(c.input.dump(), kNow);
    // An assertion ends the whole test, so the rows after a failing one are not run; the trace
    // names the row.
    ASSERT_EQ(event.has_value(), c.wantType.has_value());
    if (!event) continue;
    EXPECT_EQ(event->type, *c.wantType);
    EXPECT_EQ(event->payload, c.wantPayload);
    EXPECT_EQ(event->provider, "codex");
    EXPECT_EQ(event->source, "hook");
    EXPECT_EQ(event->occurredAt, kNow);
    EXPECT_EQ(event->projectName, "project");
    // Every row that gives an event keeps the cwd from base(), which is why one project name and
    // one digest fit them all.
    EXPECT_EQ(event->cwdDigest, "sha256:" + Sha256::hex("/Users/me/project"));
  }
}

// An identifier must stay the same when a hook is delivered twice, yet differ between calls. It is
// therefore built from the session, the hook name and whatever the input offers to name the call.
TEST(CodexHookProjectorTest, IdentifiersAreDigestsOfWhatIdentifiesTheCall) {
  const std::string pre = with(base("PreToolUse"), {{"tool_use_id", "call_1"}, {"tool_name", "Bash"}}).dump();
  const auto first = CodexHookProjector::project(pre, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->eventID, Sha256::hex("s1|PreToolUse|call_1"));
  // The time of arrival plays no part: five seconds later the same input still gives the same
  // identifier.
  EXPECT_EQ(CodexHookProjector::project(pre, kNow.plusSeconds(5))->eventID, first->eventID);

  const std::string stopA = base("Stop").dump();
  const std::string stopB = with(base("Stop"), {{"last_message", "x"}}).dump();
  // Stop has nothing that names the call, so the hash of the whole input stands in. One added
  // field, as in stopB, is enough to make another event.
  EXPECT_EQ(CodexHookProjector::project(stopA, kNow)->eventID, Sha256::hex("s1|Stop|" + Sha256::hex(stopA)));
  EXPECT_NE(CodexHookProjector::project(stopB, kNow)->eventID, CodexHookProjector::project(stopA, kNow)->eventID);

  // A session start is told apart by its source, here "resume"; without one the fixed word
  // "session" takes its place, not the input hash.
  EXPECT_EQ(CodexHookProjector::project(with(base("SessionStart"), {{"source", "resume"}}).dump(), kNow)->eventID,
            Sha256::hex("s1|SessionStart|resume"));
  EXPECT_EQ(CodexHookProjector::project(base("SessionStart").dump(), kNow)->eventID,
            Sha256::hex("s1|SessionStart|session"));
}

// The request identifier is what a later decision is matched by. It hashes session, turn and tool
// name plus the hash of the full input, so two commands asked for in the same turn with the same
// tool stay separate.
TEST(CodexHookProjectorTest, PermissionRequestCarriesARequestIdOverTheWholeInput) {
  const json request = with(base("PermissionRequest"), {{"turn_id", "t1"}, {"tool_name", "Bash"}, {"model", "m"}});
  const std::string a = request.dump();
  const std::string b = with(request, {{"tool_input", {{"command", "ls"}}}}).dump();
  const auto event = CodexHookProjector::project(a, kNow);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, AgentEventType::ApprovalRequested);
  // The model given in the input is not expected here, unlike in the tool events.
  EXPECT_EQ(event->payload, (Payload{{"tool_name", "Bash"}, {"request_id", Sha256::hex("s1|t1|Bash|" + Sha256::hex(a))}}));
  EXPECT_NE(CodexHookProjector::project(b, kNow)->payload.at("request_id"), event->payload.at("request_id"));
  // The turn is part of the identifier, so a request without one is refused.
  EXPECT_FALSE(CodexHookProjector::project(with(base("PermissionRequest"), {{"tool_name", "Bash"}}).dump(), kNow));
}

// A subagent gets a session of its own, hashed from the parent session and the agent id, so the
// same agent id under another parent cannot collide. The event identifier still starts from the
// parent's s1.
TEST(CodexHookProjectorTest, SubagentEventsBelongToAChildSession) {
  const auto event = CodexHookProjector::project(with(base("SubagentStop"), {{"agent_id", "a1"}}).dump(), kNow);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->sessionID, "subagent:" + Sha256::hex("s1|a1"));
  EXPECT_EQ(event->parentSessionID, "s1");
  EXPECT_EQ(event->eventID, Sha256::hex("s1|SubagentStop|a1"));
}

TEST(CodexHookProjectorTest, ProjectNameIsTheLastComponentOfTheWorkingDirectory) {
  struct Case {
    const char* cwd;
    std::optional<std::string> want;
  };
  // A trailing slash is ignored for the name, but the digest covers cwd exactly as given: the
  // first two rows share a name and differ in digest. The root keeps "/" as its name, and a
  // multi-byte UTF-8 name comes through whole.
  const Case kCases[] = {
      {"/Users/me/project", "project"},
      {"/Users/me/project/", "project"},
      {"/", "/"},
      {"/Users/me/\xE9\xA1\xB9\xE7\x9B\xAE", "\xE9\xA1\xB9\xE7\x9B\xAE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cwd);
    const auto event = CodexHookProjector::project(with(base("Stop"), {{"cwd", c.cwd}}).dump(), kNow);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->projectName, c.want);
    EXPECT_EQ(event->cwdDigest, "sha256:" + Sha256::hex(c.cwd));
  }
  // Built without base(), since that would put a cwd in; with none given, both derived fields stay
  // empty and the event is still accepted.
  const auto none = CodexHookProjector::project(json{{"session_id", "s1"}, {"hook_event_name", "Stop"}}.dump(), kNow);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->projectName, std::nullopt);
  EXPECT_EQ(none->cwdDigest, std::nullopt);
}

TEST(CodexHookProjectorTest, RefusesWhatIsNotOneJsonObject) {
  // Valid JSON is not enough: an array and a bare string are refused like broken text, because the
  // top level must be an object.
  const std::string kInputs[] = {"", "not json", "[1,2]", "\"Stop\"", "{\"session_id\":\"s1\",",
                                 std::string(262145, ' ')};
  for (const auto& input : kInputs) {
    // Cut to 20 characters so that the very long row does not flood the failure message.
    SCOPED_TRACE(input.substr(0, 20));
    EXPECT_FALSE(CodexHookProjector::project(input, kNow));
  }
}

TEST(CodexHookProjectorTest, AcknowledgesOnlyStopHooks) {
  struct Case {
    std::string input;
    bool want;
  };
  // Names match by exact case. When the text does not parse, or has only the other key spelling,
  // the hook name is still found in the raw text, so a cut-off Stop is acknowledged. In the last
  // row the top-level PreToolUse decides, and the nested Stop must not count.
  const Case kCases[] = {
      {base("Stop").dump(), true},
      {base("StopFailure").dump(), true},
      {base("SubagentStop").dump(), true},
      {base("PreToolUse").dump(), false},
      {base("stop").dump(), false},
      {"", false},
      {R"({"hookEventName":"Stop"})", true},                              // the raw-text fallback
      {R"({"hook_event_name":"Stop","cwd":"/Users/me/pro)", true},        // cut at the limit
      {R"({"hook_event_name":"PreToolUse","x":{"hook_event_name":"Stop"}})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CodexHookProjector::requiresJSONAcknowledgement(c.input), c.want);
  }
}

// The hooks of a real Codex CLI turn whose command needs approval, in the
// order Codex runs them, applied to a ledger: the approval the user allowed
// ends confirmed, since the command ran.
TEST(CodexHookProjectorTest, AllowedApprovalEndsConfirmedInCodexsHookOrder) {
  velmoran::testing::TempHome home;
  velmoran::testing::FakeClock clock{kNow};
  ledger::SQLiteStoreOptions options;
  options.databasePath = home.paths().ledgerPath();
  // The store is given a pointer to the clock, so the clock is declared first and outlives it.
  options.clock = &clock;
  auto opened = ledger::SQLiteStore::open(options);
  ASSERT_TRUE(opened.ok());
  auto& store = *opened.value();
  const json command = {{"command", "touch made-by-codex"}, {"description", "Create a file"}};
  const json turn = with(base("SessionStart"), {{"turn_id", "t1"}, {"model", "gpt-5"}});
  const json tool = {{"tool_name", "Bash"}, {"tool_input", command}, {"tool_use_id", "call_1"}};
  std::optional<std::string> requestID;
  // An assertion in here leaves only the lambda, not the test. The request identifier is caught on
  // the way, as the projector alone makes it.
  auto apply = [&](const json& input) {
    auto event = CodexHookProjector::project(input.dump(), clock.now());
    ASSERT_TRUE(event) << input.dump();
    if (event->type == AgentEventType::ApprovalRequested) requestID = event->payloadValue("request_id");
    auto applied = store.apply(*event);
    ASSERT_TRUE(applied.ok()) << applied.error().description();
    // Moving the clock gives each event a later time than the one before, so the ledger sees them
    // in hook order.
    clock.advance(1);
  };
  apply(turn);
  apply(with(turn, {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "make a file"}}));
  // PreToolUse comes before the permission request and has a tool_use_id, which the request does
  // not carry.
  apply(with(with(turn, tool), {{"hook_event_name", "PreToolUse"}}));
  apply(with(turn, {{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}, {"tool_input", command}}));
  // Checked before use, because the lambda's failures do not stop the test.
  ASSERT_TRUE(requestID);
  // The decision is recorded between the request and the tool's result, as when a user answers.
  // Both the call's success and its returned value must be true.
  auto allowed = store.recordApprovalAttempt("codex", "s1", *requestID, true);
  ASSERT_TRUE(allowed.ok() && *allowed);
  // This is the evidence that the command ran; the expected confirmed states rest on it and not on
  // the user's click alone.
  apply(with(with(turn, tool), {{"hook_event_name", "PostToolUse"}, {"tool_response", ""}}));
  apply(with(turn, {{"hook_event_name", "Stop"}, {"stop_hook_active", false}, {"last_assistant_message", "Done."}}));

  auto audit = store.interactionAudit(*requestID);
  ASSERT_TRUE(audit.ok() && audit->has_value());
  EXPECT_EQ((*audit)->requestState, "confirmed");
  EXPECT_EQ((*audit)->attemptStatus, "confirmed_allow_once");
  EXPECT_EQ((*audit)->errorCode, std::nullopt);
}

}  // namespace
}  // namespace velmoran::intake
