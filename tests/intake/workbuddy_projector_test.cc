/*
 * Checks both directions of the exchange: permission requests, single tasks and task lists coming
 * in as JSON, and the user's answers going out as a permission response. Input that cannot be used
 * gives no event or an empty list, while a refused response carries an error code. Many tests
 * recompute the event identifier from its parts, because a repeated document is recognised by that
 * identifier. Where a task has no update time, the clock value passed in takes its place and so
 * decides the identifier too.
 */
#include "intake/workbuddy_projector.h"

#include <gtest/gtest.h>

#include "hook_test_inputs.h"
#include "ledger/agent_event_validator.h"
#include "platform/sha256.h"

namespace velmoran::intake {
namespace {

using namespace hook_test;
using Answers = std::map<std::string, WorkBuddyAnswer>;

// A complete request that is accepted as it stands. The cases below replace whole top-level
// members, so one that changes "params" has to repeat "sessionId" unless its absence is the point.
json permissionRequest() {
  return {{"jsonrpc", "2.0"},
          {"id", 7},
          {"method", "session/request_permission"},
          {"params", {{"sessionId", "s1"}, {"toolName", "Bash"}}}};
}

TEST(WorkBuddyProjectorTest, PermissionRequestBecomesAQuestion) {
  const auto event = WorkBuddyProjector::projectPermissionRequest(permissionRequest().dump(), kNow);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->provider, "workbuddy");
  EXPECT_EQ(event->source, "workbuddy.acp");
  EXPECT_EQ(event->sessionID, "s1");
  EXPECT_EQ(event->type, AgentEventType::QuestionRequested);
  EXPECT_EQ(event->occurredAt, kNow);
  // The numeric id 7 enters as the text "7", and the time is left out, so a request delivered
  // again keeps its identifier.
  EXPECT_EQ(event->eventID, Sha256::hex("workbuddy|permission|s1|7"));
  EXPECT_EQ(event->payload, (Payload{{"request_id", "7"}, {"tool_name", "Bash"}}));
  EXPECT_EQ(event->payloadDigest, ledger::NormalizedEvent::digest(event->payload));
  // The request says nothing about these, so they must stay empty and not be filled with a
  // default.
  EXPECT_FALSE(event->turnID || event->parentSessionID || event->projectName || event->cwdDigest);
  // The ledger has rules of its own for events, so a projection that looks right here but breaks
  // one of them fails on this line.
  EXPECT_TRUE(ledger::AgentEventValidator::validate(*event).ok());
}

// An id may be text or a 64-bit signed integer, and it is never repaired. The wrong type in a
// known field, even the optional tool name, rejects the request, whereas a tool name that is text
// but unusable is merely dropped, as the end of the test shows.
TEST(WorkBuddyProjectorTest, PermissionRequestReadsOnlyWellFormedRequests) {
  const json params = {{"sessionId", "s1"}};
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> wantRequestID;  // none: no event
  };
  // UINT64_MAX is 18446744073709551615 and has no signed 64-bit form, so it must be refused, not
  // wrapped to -1. Likewise 7.5 must not be cut to 7, which would give it the identifier of
  // request 7. Rows that lack a member are written as raw text, since the helper adds or replaces
  // members. In the last row the padding alone fills the limit, and the rest of the document takes
  // it over.
  const Case kCases[] = {
      {"text id kept as written", with(permissionRequest(), {{"id", " r-1 "}}).dump(), " r-1 "},
      {"negative integer id", with(permissionRequest(), {{"id", -42}}).dump(), "-42"},
      {"largest integer id", with(permissionRequest(), {{"id", INT64_MAX}}).dump(), "9223372036854775807"},
      {"id past 64 bits", with(permissionRequest(), {{"id", UINT64_MAX}}).dump(), std::nullopt},
      {"fractional id", R"({"id":7.5,"method":"session/request_permission","params":{"sessionId":"s1"}})",
       std::nullopt},
      {"boolean id", with(permissionRequest(), {{"id", true}}).dump(), std::nullopt},
      {"object id", with(permissionRequest(), {{"id", {{"n", 1}}}}).dump(), std::nullopt},
      {"null id", with(permissionRequest(), {{"id", nullptr}}).dump(), std::nullopt},
      {"missing id", R"({"method":"session/request_permission","params":{"sessionId":"s1"}})", std::nullopt},
      {"sessionID misspelled", with(permissionRequest(), {{"params", {{"sessionID", "s1"}}}}).dump(), std::nullopt},
      {"sessionId a number", with(permissionRequest(), {{"params", {{"sessionId", 1}}}}).dump(), std::nullopt},
      {"sessionId with newline", with(permissionRequest(), {{"params", {{"sessionId", "s\n1"}}}}).dump(),
       std::nullopt},
      {"sessionId of 161 bytes", with(permissionRequest(), {{"params", {{"sessionId", std::string(161, 's')}}}}).dump(),
       std::nullopt},
      {"params not an object", with(permissionRequest(), {{"params", "s1"}}).dump(), std::nullopt},
      {"no params", R"({"id":1,"method":"session/request_permission"})", std::nullopt},
      {"other method", with(permissionRequest(), {{"method", "session/prompt"}}).dump(), std::nullopt},
      {"method in capitals", with(permissionRequest(), {{"method", "Session/Request_Permission"}}).dump(),
       std::nullopt},
      {"method not text", with(permissionRequest(), {{"method", 1}}).dump(), std::nullopt},
      {"tool name a number", with(permissionRequest(), {{"params", {{"sessionId", "s1"}, {"toolName", 3}}}}).dump(),
       std::nullopt},
      {"request id with a control character", with(permissionRequest(), {{"id", "r\u0007"}}).dump(), std::nullopt},
      {"array", "[1]", std::nullopt},
      {"not JSON", "{\"id\":", std::nullopt},
      {"over the input limit",
       with(permissionRequest(), {{"pad", std::string(WorkBuddyProjector::kMaxInputBytes, ' ')}}).dump(), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto event = WorkBuddyProjector::projectPermissionRequest(c.input, kNow);
    // Stops at the first mismatch, which also keeps the access to the wanted identifier below from
    // reading an empty optional.
    ASSERT_EQ(event.has_value(), c.wantRequestID.has_value());
    if (event) {
      EXPECT_EQ(event->payload.at("request_id"), *c.wantRequestID);
    }
  }
  // An unusable tool name is left out; the question still goes through.
  const auto event = WorkBuddyProjector::projectPermissionRequest(
      with(permissionRequest(), {{"params", {{"sessionId", "s1"}, {"toolName", "a\tb"}}}}).dump(), kNow);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->payload.count("tool_name"), 0u);
}

// Status text is compared without regard to case but is not trimmed: "IDLE" counts, " working"
// does not. A status outside the table gives no event, so a new one is passed over until it is
// mapped.
TEST(WorkBuddyProjectorTest, TaskStatusChoosesTheEvent) {
  struct Case {
    const char* status;
    // Lowering makes "Working" and "working" at the same update time one event. It stays empty in
    // rows that expect no event, where it is not read.
    const char* lowered;  // as it enters the event identifier
    std::optional<AgentEventType> wantType;
    Payload wantPayload;
  };
  const Case kCases[] = {
      {"creating", "creating", AgentEventType::SessionDetected, {}},
      {"IDLE", "idle", AgentEventType::SessionDetected, {}},
      {"Planning", "planning", AgentEventType::UserPrompt, {}},
      {"Working", "working", AgentEventType::UserPrompt, {}},
      {"pending", "pending", AgentEventType::QuestionRequested, {}},
      {"completed", "completed", AgentEventType::SessionEnded, {{"result", "completed"}}},
      {"archived", "archived", AgentEventType::SessionEnded, {{"result", "completed"}}},
      {"failed", "failed", AgentEventType::SessionEnded, {{"result", "failed"}, {"error_code", "workbuddy_failed"}}},
      {"deleted", "deleted", AgentEventType::SessionEnded, {{"result", "cancelled"}}},
      {"paused", "", std::nullopt, {}},
      {" working", "", std::nullopt, {}},
      {"", "", std::nullopt, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    // The offset has to be applied: 16:15:30 at +08:00 is 08:15:30 UTC, which is the 1740816930000
    // milliseconds expected below.
    const json task = {{"task_id", "t1"}, {"status", c.status}, {"updated_at", "2025-03-01T16:15:30+08:00"}};
    const auto event = WorkBuddyProjector::projectTask(task.dump(), kNow);
    ASSERT_EQ(event.has_value(), c.wantType.has_value());
    if (!event) continue;
    EXPECT_EQ(event->type, *c.wantType);
    EXPECT_EQ(event->source, "workbuddy.openapi");
    EXPECT_EQ(event->sessionID, "t1");
    // A pending task becomes a question with an empty payload. Unlike a permission request, the
    // task document has no request identifier to pass on.
    EXPECT_EQ(event->payload, c.wantPayload);
    EXPECT_EQ(event->occurredAt, Instant::fromMillis(1'740'816'930'000));
    // Status and update time are both part of the identifier, so a task that returns to an earlier
    // status at a later time counts as a new event.
    EXPECT_EQ(event->eventID, Sha256::hex(std::string("workbuddy|task|t1|") + c.lowered + "|1740816930000"));
  }
}

// An object under "data" replaces the top level completely, even if it lacks "task_id", while a
// null there counts as absent. Types are checked at the top level even when the task comes from
// "data", which is why a numeric "name" beside a good task rejects the document.
TEST(WorkBuddyProjectorTest, TaskDocumentsAreReadStrictly) {
  const json task = {{"task_id", "t1"}, {"status", "working"}};
  struct Case {
    const char* name;
    std::string input;
    bool wantEvent;
  };
  // A date must have whole seconds, a zone and a day that exists, so February 30 is refused and
  // not rolled over into March. A date that is present but unusable rejects the task and is not
  // replaced by the current time. The zero-width space U+200B in "task_id" is invisible when
  // printed, and is refused like a control character.
  const Case kCases[] = {
      {"top-level task", task.dump(), true},
      {"task under data", json{{"data", task}}.dump(), true},
      {"data without task_id ignores the top level", with(task, {{"data", {{"status", "working"}}}}).dump(), false},
      {"data null falls back to the top level", with(task, {{"data", nullptr}}).dump(), true},
      {"data not an object", with(task, {{"data", "t1"}}).dump(), false},
      {"top-level field of the wrong type", json{{"data", task}, {"name", 5}}.dump(), false},
      {"task_id a number", with(task, {{"task_id", 1}}).dump(), false},
      {"date with fraction", with(task, {{"updated_at", "2025-03-01T08:15:30.250Z"}}).dump(), false},
      {"date without zone", with(task, {{"updated_at", "2025-03-01T08:15:30"}}).dump(), false},
      {"date that is no date", with(task, {{"updated_at", "2025-02-30T08:15:30Z"}}).dump(), false},
      {"date a number", with(task, {{"updated_at", 1740816930}}).dump(), false},
      {"task_id with control character", with(task, {{"task_id", "t\u200b1"}}).dump(), false},
      {"status missing", json{{"task_id", "t1"}}.dump(), false},
      {"not an object", "\"t1\"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkBuddyProjector::projectTask(c.input, kNow).has_value(), c.wantEvent);
  }
}

TEST(WorkBuddyProjectorTest, TaskNameIsKeptOnlyAsADigest) {
  const json task = {{"task_id", "t1"}, {"status", "working"}};
  const auto named = WorkBuddyProjector::projectTask(with(task, {{"name", "修复登录"}}).dump(), kNow);
  ASSERT_TRUE(named.has_value());
  // The hash covers the UTF-8 bytes of the name. Comparing the whole payload also proves that the
  // readable name is not stored beside it.
  EXPECT_EQ(named->payload, (Payload{{"summary_hash", "sha256:" + Sha256::hex("修复登录")}}));
  // Too long, with a newline, or empty: the name is optional, so the event stays and only the
  // digest is missing. An empty name must not turn into the hash of an empty text.
  for (const std::string& name : {std::string(161, 'n'), std::string("a\nb"), std::string()}) {
    const auto event = WorkBuddyProjector::projectTask(with(task, {{"name", name}}).dump(), kNow);
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(event->payload.empty());
  }
}

TEST(WorkBuddyProjectorTest, TaskWithoutUpdateTimeHappensNow) {
  const std::string input = R"({"task_id":"t1","status":"working"})";
  const auto first = WorkBuddyProjector::projectTask(input, kNow);
  const auto again = WorkBuddyProjector::projectTask(input, kNow);
  // One second more gives another identifier, because the clock stands in for the update time.
  // Duplicates are therefore recognised only between calls with the same clock value.
  const auto later = WorkBuddyProjector::projectTask(input, kNow.plusSeconds(1));
  ASSERT_TRUE(first && again && later);
  EXPECT_EQ(first->occurredAt, kNow);
  EXPECT_EQ(first->eventID, again->eventID) << "a repeated document must be a duplicate";
  EXPECT_NE(first->eventID, later->eventID);
}

// The two overloads must agree in each field, or the same task would be recorded twice when it
// arrives by both routes. The mixed case of "Failed" and the date make sure that lowering and time
// conversion agree as well.
TEST(WorkBuddyProjectorTest, SnapshotProjectsLikeItsDocument) {
  const WorkBuddyTaskSnapshot snapshot{"t1", "Failed", "n", Instant::fromMillis(1'740'816'930'000)};
  const auto fromSnapshot = WorkBuddyProjector::projectTask(snapshot, kNow);
  const auto fromDocument = WorkBuddyProjector::projectTask(
      R"({"task_id":"t1","status":"Failed","name":"n","updated_at":"2025-03-01T08:15:30Z"})", kNow);
  ASSERT_TRUE(fromSnapshot && fromDocument);
  EXPECT_EQ(*fromSnapshot, *fromDocument);
  // A snapshot does not come out of a JSON document, yet its identifier is held to the same rule,
  // and the newline makes it unusable.
  EXPECT_FALSE(WorkBuddyProjector::projectTask(WorkBuddyTaskSnapshot{"t/1\n", "working", {}, {}}, kNow));
}

// An unknown status or an empty identifier costs only that one task. The expected "b", "a" is the
// order of the input, so sorting the result by identifier would fail here.
TEST(WorkBuddyProjectorTest, TaskListKeepsOrderAndSkipsUnusableTasks) {
  const json tasks = json::array({{{"task_id", "b"}, {"status", "working"}},
                                  {{"task_id", "x"}, {"status", "paused"}},
                                  {{"task_id", ""}, {"status", "idle"}},
                                  {{"task_id", "a"}, {"status", "completed"}}});
  // Reduces the events to their sessions, which is enough to show which tasks survived and in what
  // order.
  const auto sessions = [](const std::vector<ledger::NormalizedEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.sessionID);
    return ids;
  };
  const std::vector<std::string> want = {"b", "a"};
  EXPECT_EQ(sessions(WorkBuddyProjector::projectTasks(json{{"tasks", tasks}}.dump(), kNow)), want);
  EXPECT_EQ(sessions(WorkBuddyProjector::projectTasks(json{{"data", {{"tasks", tasks}}}}.dump(), kNow)), want);
  // "data" with its own list wins over the top-level one.
  EXPECT_EQ(sessions(WorkBuddyProjector::projectTasks(
                json{{"data", {{"tasks", json::array()}}}, {"tasks", tasks}}.dump(), kNow)),
            std::vector<std::string>{});
  // A "data" object without a list falls back to the top level. This differs from a single task,
  // where "data" without "task_id" does not.
  EXPECT_EQ(sessions(WorkBuddyProjector::projectTasks(json{{"data", json::object()}, {"tasks", tasks}}.dump(), kNow)),
            want);

  // Wrong types and unreadable dates are treated as a broken document, not as a task to skip. In
  // the first text the good task "a" is lost together with the entry whose "task_id" is 1, so a
  // caller does not get part of a list.
  for (const std::string& broken :
       {json{{"tasks", {{{"task_id", "a"}, {"status", "idle"}}, {{"task_id", 1}}}}}.dump(),
        json{{"tasks", {{{"task_id", "a"}, {"status", "idle"}, {"updated_at", "yesterday"}}}}}.dump(),
        json{{"tasks", "a"}}.dump(), json{{"data", {{"tasks", {1}}}}}.dump(), std::string("[]"), std::string("{")}) {
    SCOPED_TRACE(broken);
    EXPECT_TRUE(WorkBuddyProjector::projectTasks(broken, kNow).empty());
  }
}

// Compares text and not parsed JSON, so key order and escaping are fixed too. The content is
// itself a JSON document carried as a string, hence the escaped quotes, and its keys are sorted
// just like those of the outer object.
TEST(WorkBuddyProjectorTest, PermissionResponseIsByteExact) {
  const auto message = WorkBuddyProjector::localAssistantPermissionResponse("r1", {{"q_1", WorkBuddyAnswer::single("yes")}});
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message,
            R"({"content":"{\"answers\":{\"q_1\":\"yes\"},\"outcome\":\"selected\",\"requestId\":\"r1\"}",)"
            R"("msg_type":"permission_response"})");

  const auto several = WorkBuddyProjector::localAssistantPermissionResponse(
      "r/2", {{"q_10", WorkBuddyAnswer::multiple({"b", "a"})}, {"q_2", WorkBuddyAnswer::single("是")}});
  ASSERT_TRUE(several.ok());
  // Keys sorted by bytes, choices kept in the user's order, "/" escaped once
  // inside the content and its backslash escaped again around it.
  EXPECT_EQ(*several,
            R"({"content":"{\"answers\":{\"q_10\":[\"b\",\"a\"],\"q_2\":\"是\"},\"outcome\":\"selected\",)"
            R"(\"requestId\":\"r\\\/2\"}","msg_type":"permission_response"})");
}

// A response is refused as a whole if one part of it is unusable; nothing is trimmed or left out.
// This is stricter than the incoming side, where an unusable optional text is dropped.
TEST(WorkBuddyProjectorTest, PermissionResponseRefusesBrokenAnswers) {
  Answers tooMany;
  // Fills "q_0" to "q_32", which is 33 answers, one past the limit. Removing "q_32" from the copy
  // gives exactly the 32 that are still accepted, so both sides of the limit are tested.
  for (int i = 0; i < 33; ++i) tooMany["q_" + std::to_string(i)] = WorkBuddyAnswer::single("a");
  Answers full = tooMany;
  full.erase("q_32");
  struct Case {
    const char* name;
    std::string requestID;
    Answers answers;
    bool ok;
  };
  // A question key is "q_" followed by at least one ASCII digit and nothing else. The trailing
  // newline catches a pattern that is satisfied at the end of a line, and the full-width digit one
  // that accepts any Unicode digit. Lengths count bytes: 256 pass and 257 do not. The byte FF
  // cannot occur in UTF-8, and the format character is U+200E, which changes text direction
  // without being visible.
  const std::vector<Case> kCases = {
      {"32 answers", "r1", full, true},
      {"33 answers", "r1", tooMany, false},
      {"no answers", "r1", {}, false},
      {"question q1", "r1", {{"q1", WorkBuddyAnswer::single("a")}}, false},
      {"question q_", "r1", {{"q_", WorkBuddyAnswer::single("a")}}, false},
      {"question q_1x", "r1", {{"q_1x", WorkBuddyAnswer::single("a")}}, false},
      {"question with newline", "r1", {{"q_1\n", WorkBuddyAnswer::single("a")}}, false},
      {"question Q_1", "r1", {{"Q_1", WorkBuddyAnswer::single("a")}}, false},
      {"question with full-width digit", "r1", {{"q_\xEF\xBC\x91", WorkBuddyAnswer::single("a")}}, false},
      {"empty answer", "r1", {{"q_1", WorkBuddyAnswer::single("")}}, false},
      {"answer of 256 bytes", "r1", {{"q_1", WorkBuddyAnswer::single(std::string(256, 'a'))}}, true},
      {"answer of 257 bytes", "r1", {{"q_1", WorkBuddyAnswer::single(std::string(257, 'a'))}}, false},
      {"answer with tab", "r1", {{"q_1", WorkBuddyAnswer::single("a\tb")}}, false},
      {"answer not UTF-8", "r1", {{"q_1", WorkBuddyAnswer::single("\xFF")}}, false},
      {"multiple of none", "r1", {{"q_1", WorkBuddyAnswer::multiple({})}}, false},
      {"multiple of 33", "r1", {{"q_1", WorkBuddyAnswer::multiple(std::vector<std::string>(33, "a"))}}, false},
      {"multiple with empty text", "r1", {{"q_1", WorkBuddyAnswer::multiple({"a", ""})}}, false},
      {"empty request", "", {{"q_1", WorkBuddyAnswer::single("a")}}, false},
      {"request of 161 bytes", std::string(161, 'r'), {{"q_1", WorkBuddyAnswer::single("a")}}, false},
      {"request with a format character", "r\xE2\x80\x8E", {{"q_1", WorkBuddyAnswer::single("a")}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto message = WorkBuddyProjector::localAssistantPermissionResponse(c.requestID, c.answers);
    EXPECT_EQ(message.ok(), c.ok);
    // The error may be read only when there is no message. All refusals share one code, so a
    // caller cannot tell from it which rule was broken.
    if (!message.ok()) {
      EXPECT_EQ(message.error().code, WorkBuddyProjectorError::Code::InvalidResponse);
    }
  }
}

}  // namespace
}  // namespace velmoran::intake
