/*
 * Turns the JSON text of one hook call into a normalized ledger event, or into nothing when the
 * input is unreadable, lacks a usable session or hook name, or is of a kind not tracked. project
 * reads the fields, lets the hook name choose the event type, payload and a discriminator, and
 * then hashes the discriminator with session and name into the event's identifier.
 * isIgnoredNotification reads the input the same way, to tell a deliberately dropped notification
 * from other input that gives no event. No state is kept between calls.
 */
#include "intake/workbuddy_hook_projector.h"

#include <nlohmann/json.hpp>

#include "intake/hook_projection_rules.h"

namespace velmoran::intake {

namespace {

using ledger::AgentEventType;
using Rules = HookProjectionRules;

// Compared with a lowercased type, so an entry containing a capital letter would never match.
constexpr std::string_view kTrackedNotifications[] = {"permission_prompt", "elicitation_dialog", "question_prompt"};

struct HookInput {
  std::optional<std::string> sessionID, cwd, hookEventName, turnID, toolName, toolUseID, agentID, agentType, model,
      source, reason, notificationType, error;
  std::optional<bool> isInterrupt;
};

// The reader is asked for its verdict once, after the last field, and a bad verdict refuses the
// whole input. A new field must be read before that check to be covered by it.
std::optional<HookInput> readInput(const nlohmann::json& object) {
  HookInputFields fields(object);
  HookInput in;
  in.sessionID = fields.text("session_id");
  in.cwd = fields.text("cwd");
  in.hookEventName = fields.text("hook_event_name");
  in.turnID = fields.text("turn_id");
  in.toolName = fields.text("tool_name");
  in.toolUseID = fields.text("tool_use_id");
  in.agentID = fields.text("agent_id");
  in.agentType = fields.text("agent_type");
  in.model = fields.text("model");
  in.source = fields.text("source");
  in.reason = fields.text("reason");
  in.notificationType = fields.text("notification_type");
  in.error = fields.text("error");
  in.isInterrupt = fields.boolean("is_interrupt");
  if (!fields.ok()) return std::nullopt;
  return in;
}

std::string notificationType(const HookInput& in) {
  // A notification without a type counts as a permission prompt, and so as tracked.
  return Rules::lowercased(in.notificationType.value_or("permission_prompt"));
}

bool isTracked(std::string_view type) {
  for (const auto tracked : kTrackedNotifications) {
    if (type == tracked) return true;
  }
  return false;
}

}  // namespace

std::optional<ledger::NormalizedEvent> WorkBuddyHookProjector::project(std::string_view input, Instant now) {
  const auto object = Rules::parseObject(input);
  if (!object) return std::nullopt;
  const auto in = readInput(*object);
  if (!in) return std::nullopt;
  const auto sid = Rules::safeValue(in->sessionID);
  const auto hook = Rules::safeValue(in->hookEventName);
  if (!sid || !hook) return std::nullopt;

  // Taken over the raw text, so the same bytes give the same hash, while a change in spacing alone
  // gives another.
  const std::string inputHash = Rules::digest(input);
  const auto safeTool = Rules::safeValue(in->toolName);
  const auto safeAgent = Rules::safeValue(in->agentID);
  // Stands in for a missing or unusable identifier. Different inputs then still get different
  // event identifiers instead of falling together on an empty one.
  const auto orHash = [&inputHash](const std::optional<std::string>& value) {
    const auto safe = Rules::safeValue(value);
    return safe ? *safe : inputHash;
  };

  ledger::NormalizedEvent event;
  auto& payload = event.payload;
  if (const auto model = Rules::safeValue(in->model)) payload["model"] = *model;
  // The part of the event identifier that separates events of one session and hook name. Each
  // branch that goes on must set it.
  std::string discriminator;
  bool subagent = false;
  const std::string& name = *hook;
  if (name == "SessionStart") {
    event.type = AgentEventType::SessionStarted;
    discriminator = orHash(in->source);
  } else if (name == "UserPromptSubmit") {
    event.type = AgentEventType::UserPrompt;
    discriminator = orHash(in->turnID);
  } else if (name == "PreToolUse" || name == "PostToolUse") {
    if (!safeTool) return std::nullopt;
    event.type = AgentEventType::ToolStarted;
    // ToolStarted is only the starting value; for PostToolUse it is replaced, depending on whether
    // the input yields a failure code.
    if (name == "PostToolUse") {
      const auto failure = Rules::postToolFailureCode(*object);
      event.type = failure ? AgentEventType::ToolFailed : AgentEventType::ToolFinished;
      if (failure) payload["error_code"] = std::string(*failure);
    }
    payload["tool_name"] = *safeTool;
    discriminator = orHash(in->toolUseID);
  } else if (name == "PostToolUseFailure") {
    // An interrupt arrives as a tool failure but is recorded as the session ending, cancelled and
    // without the tool name. A missing flag counts as no interrupt.
    if (in->isInterrupt.value_or(false)) {
      event.type = AgentEventType::SessionEnded;
      payload["result"] = "cancelled";
    } else {
      event.type = AgentEventType::ToolFailed;
      // Unlike the two hooks above, a failure without a usable tool name is still recorded.
      if (safeTool) payload["tool_name"] = *safeTool;
      payload["error_code"] = "tool_reported_error";
    }
    discriminator = orHash(in->toolUseID);
  } else if (name == "Notification") {
    const std::string type = notificationType(*in);
    if (!isTracked(type)) return std::nullopt;
    event.type = AgentEventType::QuestionRequested;
    // The input hash is always included, so two prompts of one type in a session remain separate
    // requests unless their text is identical. The same digest serves as request_id.
    discriminator = Rules::digest(Rules::joined({*sid, "Notification", type, inputHash}));
    payload["request_id"] = discriminator;
  } else if (name == "PermissionRequest") {
    if (!safeTool) return std::nullopt;
    event.type = AgentEventType::QuestionRequested;
    payload["tool_name"] = *safeTool;
    discriminator = Rules::digest(Rules::joined({*sid, "PermissionRequest", *safeTool, inputHash}));
    payload["request_id"] = discriminator;
  } else if (name == "SubagentStart" || name == "SubagentStop") {
    // The child session's identifier is derived from the agent's, so without one there is nothing
    // to attach the event to.
    if (!safeAgent) return std::nullopt;
    event.type = name == "SubagentStart" ? AgentEventType::SubagentStarted : AgentEventType::SubagentFinished;
    payload["agent_id"] = *safeAgent;
    if (const auto agentType = Rules::safeValue(in->agentType)) payload["agent_type"] = *agentType;
    discriminator = *safeAgent;
    subagent = true;
  } else if (name == "Stop") {
    event.type = AgentEventType::SessionEnded;
    payload["result"] = "completed";
    discriminator = orHash(in->turnID);
  } else if (name == "StopFailure") {
    event.type = AgentEventType::SessionEnded;
    payload["result"] = "failed";
    // Only this fixed code is recorded; the error text itself stays out of the payload.
    if (in->error) payload["error_code"] = "workbuddy_failed";
    discriminator = orHash(in->turnID);
  } else if (name == "SessionEnd") {
    event.type = AgentEventType::SessionEnded;
    payload["result"] = "closed";
    discriminator = orHash(in->reason);
  } else {
    return std::nullopt;
  }

  event.provider = "workbuddy";
  event.source = std::string(kSource);
  // The hook name keeps the stages of one call apart: PreToolUse and PostToolUse with tool_use_id
  // "t1" hash different lists. The time is not included, so the same input read later gets the
  // same identifier.
  event.eventID = Rules::digest(Rules::joined({"workbuddy", *sid, name, discriminator}));
  event.turnID = Rules::safeValue(in->turnID);
  event.occurredAt = now;
  if (subagent) {
    // Reading safeAgent is valid because subagent is set only in the branch that checked it.
    event.sessionID = Rules::childSessionID(*sid, *safeAgent);
    event.parentSessionID = sid;
  } else {
    event.sessionID = *sid;
  }
  // The full path is not stored, only a project name from its last component and a digest; an
  // empty path gets no digest.
  if (in->cwd) {
    event.projectName = Rules::safeProjectName(Rules::lastPathComponent(*in->cwd));
    if (!in->cwd->empty()) event.cwdDigest = Rules::cwdDigest(*in->cwd);
  }
  return Rules::finish(std::move(event));
}

// Unreadable input answers false, as does any other hook, so true means a well-formed notification
// of an untracked type. No session identifier is needed here, though project requires one.
bool WorkBuddyHookProjector::isIgnoredNotification(std::string_view input) {
  const auto object = Rules::parseObject(input);
  if (!object) return false;
  const auto in = readInput(*object);
  if (!in || in->hookEventName != "Notification") return false;
  return !isTracked(notificationType(*in));
}

}  // namespace velmoran::intake
