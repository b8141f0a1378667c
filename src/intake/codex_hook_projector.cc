/*
 * Projects a hook call in three steps: read the fields, let the hook name choose the event type,
 * required fields and payload, then derive the event ID and session from what was read. Branches
 * that rely on further fields return early when one is missing, so the shared tail can build the
 * event without checking them again. The acknowledgement test is independent of the projection, so
 * a call that yields no event can still need a JSON reply.
 */
#include "intake/codex_hook_projector.h"

#include <nlohmann/json.hpp>

#include "intake/hook_projection_rules.h"
#include "intake/hook_stdin_reader.h"
#include "platform/canonical_json.h"

namespace velmoran::intake {

namespace {

using ledger::AgentEventType;
using Rules = HookProjectionRules;

// Empty text counts as missing for the identifiers a hook requires.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }


}  // namespace

std::optional<ledger::NormalizedEvent> CodexHookProjector::project(std::string_view input, Instant now) {
  const auto object = Rules::parseObject(input);
  if (!object) return std::nullopt;
  HookInputFields fields(*object);
  const auto sessionID = fields.text("session_id");
  const auto cwd = fields.text("cwd");
  const auto hook = fields.text("hook_event_name");
  const auto turnID = fields.text("turn_id");
  const auto toolName = fields.text("tool_name");
  const auto toolUseID = fields.text("tool_use_id");
  const auto agentID = fields.text("agent_id");
  const auto agentType = fields.text("agent_type");
  const auto model = fields.text("model");
  const auto source = fields.text("source");
  const auto error = fields.text("error");
  // The hook name needs no emptiness test, since an empty one matches no branch and ends in no
  // event.
  if (!fields.ok() || !present(sessionID) || !hook) return std::nullopt;

  const std::string inputHash = Rules::digest(input);
  const auto safeTool = Rules::safeValue(toolName);
  const auto safeAgent = Rules::safeValue(agentID);
  const auto safeModel = Rules::safeValue(model);

  ledger::NormalizedEvent event;
  auto& payload = event.payload;
  const auto put = [&payload](const char* key, const std::optional<std::string>& value) {
    if (value) payload[key] = *value;
  };
  bool hashDiscriminates = false;
  bool subagent = false;
  const std::string& name = *hook;
  if (name == "SessionStart") {
    event.type = AgentEventType::SessionStarted;
    put("model", safeModel);
  } else if (name == "UserPromptSubmit") {
    if (!present(turnID)) return std::nullopt;
    event.type = AgentEventType::UserPrompt;
    put("model", safeModel);
  } else if (name == "PreToolUse" || name == "PostToolUse") {
    if (!present(toolUseID) || !safeTool) return std::nullopt;
    event.type = AgentEventType::ToolStarted;
    if (name == "PostToolUse") {
      // Failure is judged from the whole input object, and a code found there both turns the event
      // into ToolFailed and becomes its error_code.
      const auto failure = Rules::postToolFailureCode(*object);
      event.type = failure ? AgentEventType::ToolFailed : AgentEventType::ToolFinished;
      if (failure) payload["error_code"] = std::string(*failure);
    }
    put("tool_name", safeTool);
    put("model", safeModel);
  } else if (name == "PermissionRequest") {
    if (!present(turnID) || !safeTool) return std::nullopt;
    event.type = AgentEventType::ApprovalRequested;
    put("tool_name", safeTool);
    // The input hash separates two requests for the same tool in one turn when their input
    // differs; byte-identical input gives the same request_id.
    payload["request_id"] = Rules::digest(Rules::joined({*sessionID, *turnID, *safeTool, inputHash}));
  } else if (name == "SubagentStart" || name == "SubagentStop") {
    // The tail dereferences safeAgent whenever subagent is set, so this check must stay ahead of
    // it.
    if (!safeAgent) return std::nullopt;
    event.type = name == "SubagentStart" ? AgentEventType::SubagentStarted : AgentEventType::SubagentFinished;
    put("agent_id", safeAgent);
    put("agent_type", Rules::safeValue(agentType));
    put("model", safeModel);
    subagent = true;
  } else if (name == "Stop") {
    event.type = AgentEventType::SessionEnded;
    payload["result"] = "completed";
    hashDiscriminates = true;
  } else if (name == "StopFailure") {
    event.type = AgentEventType::SessionEnded;
    payload["result"] = "failed";
    // Only the presence of an error matters; its text is not put in the payload.
    if (error) payload["error_code"] = "provider_error";
    hashDiscriminates = true;
  } else if (name == "SessionEnd") {
    event.type = AgentEventType::SessionEnded;
    payload["result"] = "closed";
  } else if (name == "Interrupt") {
    if (!present(turnID)) return std::nullopt;
    event.type = AgentEventType::SessionEnded;
    payload["result"] = "cancelled";
    hashDiscriminates = true;
  } else {
    return std::nullopt;
  }

  // The most specific identifier of the call, so a repeated delivery of the
  // same call is a duplicate for the ledger.
  std::string discriminator;
  // With tool_use_id "t1" and turn_id "u1" the result is "t1". A SessionStart that carries only a
  // source uses that source, so starts from different sources get different IDs.
  if (toolUseID) discriminator = *toolUseID;
  else if (agentID) discriminator = *agentID;
  else if (turnID) discriminator = *turnID;
  else if (hashDiscriminates) discriminator = inputHash;
  else if (source) discriminator = *source;
  else discriminator = "session";

  event.provider = "codex";
  event.source = std::string(Rules::kSource);
  // The hook name keeps PreToolUse and PostToolUse of one tool_use_id apart.
  event.eventID = Rules::digest(Rules::joined({*sessionID, name, discriminator}));
  event.turnID = turnID;
  event.occurredAt = now;
  if (subagent) {
    // A subagent gets a session of its own, derived from the reporting session and the agent; the
    // event ID above still uses the reporting session.
    event.sessionID = Rules::childSessionID(*sessionID, *safeAgent);
    event.parentSessionID = sessionID;
  } else {
    event.sessionID = *sessionID;
  }
  if (cwd) {
    event.projectName = Rules::safeProjectName(Rules::lastPathComponent(*cwd));
    event.cwdDigest = Rules::cwdDigest(*cwd);
  }
  return Rules::finish(std::move(event));
}

bool CodexHookProjector::requiresJSONAcknowledgement(std::string_view input) {
  std::optional<std::string> name;
  if (const auto object = CanonicalJson::parse(input); object && object->is_object()) {
    if (const auto it = object->find("hook_event_name"); it != object->end() && it->is_string()) {
      name = it->get<std::string>();
    }
  }
  // Also reached when the input parses but its name is missing or not a string.
  if (!name) name = HookStdinReader::hookEventName(input);
  return name && (*name == "Stop" || *name == "StopFailure" || *name == "SubagentStop");
}

}  // namespace velmoran::intake
