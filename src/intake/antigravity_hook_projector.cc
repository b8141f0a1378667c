/*
 * Turns one hook call into a ledger event by reading typed fields, choosing the event type and a
 * discriminator from the hook name, then filling in the common fields. The discriminator goes into
 * the event ID together with the conversation and the hook name, so the same call delivered twice
 * gets the same ID. Malformed input, a missing conversation or an unhandled hook ends in no event.
 * The acknowledgement is worked out separately from the raw text and does not depend on whether an
 * event came out.
 */
#include "intake/antigravity_hook_projector.h"

#include <nlohmann/json.hpp>

#include "intake/hook_projection_rules.h"
#include "intake/hook_stdin_reader.h"
#include "intake/hook_text.h"
#include "platform/percent_encoding.h"
#include "platform/unicode_text.h"

namespace velmoran::intake {

namespace {

using ledger::AgentEventType;
using Rules = HookProjectionRules;

// Trimmed, non-empty and free of control characters; no length limit.
std::optional<std::string> safePathString(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = HookText::trimmed(*value);
  if (trimmed.empty() || UnicodeText::containsControlCharacter(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// A plain path, or the decoded path of a "file://" URI (its host ignored,
// query and fragment cut off). Characters a strict URL parser would refuse
// are taken as they stand, as a lenient parser encodes them.
std::optional<std::string> normalizeWorkspaceURIOrPath(const std::string& value) {
  auto path = safePathString(value);
  if (!path) return std::nullopt;
  constexpr std::string_view kScheme = "file://";
  if (path->compare(0, kScheme.size(), kScheme) != 0) return path;
  std::string_view rest = std::string_view(*path).substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Cutting comes before decoding, so an encoded "%3F" or "%23" stays part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string decoded = PercentEncoding::decodeLeniently(rest);
  if (decoded.empty() || !UnicodeText::isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

// Unlike the Codex rule, the root gives no project name.
std::optional<std::string> safeProjectName(std::string_view name) {
  if (name == "/") return std::nullopt;
  return Rules::safeProjectName(name);
}

}  // namespace

std::optional<ledger::NormalizedEvent> AntigravityHookProjector::project(std::string_view input, Instant now) {
  const auto object = Rules::parseObject(input);
  if (!object) return std::nullopt;
  HookInputFields fields(*object);
  const auto conversationId = fields.text("conversationId");
  const auto workspacePaths = fields.textList("workspacePaths");
  const auto cwd = fields.text("cwd");
  const auto modelName = fields.text("modelName");
  const auto hookEventName = fields.text("hookEventName");
  const auto stepIdx = fields.integer("stepIdx");
  const auto invocationNum = fields.integer("invocationNum");
  const auto executionNum = fields.integer("executionNum");
  const auto terminationReason = fields.text("terminationReason");
  const auto error = fields.text("error");
  std::optional<std::string> toolCallID;
  std::optional<std::string> toolCallName;
  if (const auto* toolCall = fields.object("toolCall")) {
    HookInputFields call(*toolCall);
    toolCallID = call.text("id");
    toolCallName = call.text("name");
    // The nested reader keeps its own error state, so it is checked here before it goes out of
    // scope.
    if (!call.ok()) return std::nullopt;
  }
  if (!fields.ok()) return std::nullopt;
  const auto sid = Rules::safeValue(conversationId);
  const auto hook = Rules::safeValue(hookEventName);
  if (!sid || !hook) return std::nullopt;

  const std::string inputHash = Rules::digest(input);
  // Dereferences without a check, so callers test the optional first.
  const auto number = [](const std::optional<std::int64_t>& n) { return std::to_string(*n); };
  const auto safeError = Rules::safeValue(error);

  ledger::NormalizedEvent event;
  auto& payload = event.payload;
  if (const auto model = Rules::safeValue(modelName)) payload["model"] = *model;
  std::string discriminator;
  const std::string& name = *hook;
  if (name == "SessionStart") {
    event.type = AgentEventType::SessionStarted;
    // A constant, so repeated SessionStart calls of one conversation share one event ID.
    discriminator = "session_start";
  } else if (name == "PreInvocation" || name == "PostInvocation") {
    event.type = name == "PreInvocation" ? AgentEventType::UserPrompt : AgentEventType::ToolFinished;
    // PreInvocation and PostInvocation of invocation 3 both yield "3"; the hook name in the event
    // ID keeps them apart.
    discriminator = invocationNum ? number(invocationNum) : inputHash;
  } else if (name == "PostToolUse") {
    // An error that safeValue rejects counts as no error here, and the payload gets a fixed code
    // rather than the error's text.
    event.type = safeError ? AgentEventType::ToolFailed : AgentEventType::ToolFinished;
    if (const auto tool = Rules::safeValue(toolCallName)) payload["tool_name"] = *tool;
    if (safeError) payload["error_code"] = "tool_reported_error";
    if (const auto id = Rules::safeValue(toolCallID)) discriminator = *id;
    else discriminator = stepIdx ? number(stepIdx) : inputHash;
  } else if (name == "Stop") {
    event.type = AgentEventType::SessionEnded;
    // A missing reason becomes empty text and ends as completed unless an error is present.
    // Failure is tested before cancellation, so a cancelled stop that also carries an error is
    // reported as failed.
    const std::string reason = Rules::uppercased(terminationReason.value_or(""));
    if (reason == "ERROR" || safeError) {
      payload["result"] = "failed";
      payload["error_code"] = "antigravity_error";
    } else if (reason == "USER_CANCELED") {
      payload["result"] = "cancelled";
    } else {
      payload["result"] = "completed";
    }
    if (executionNum) discriminator = number(executionNum);
    else discriminator = stepIdx ? number(stepIdx) : inputHash;
  } else {
    return std::nullopt;
  }

  event.provider = "antigravity";
  event.source = std::string(kSource);
  event.eventID = Rules::digest(Rules::joined({"antigravity", *sid, name, discriminator}));
  event.sessionID = *sid;
  if (invocationNum) event.turnID = "inv-" + number(invocationNum);
  event.occurredAt = now;
  // A usable cwd wins and is taken as a plain path; otherwise the first workspace entry that
  // normalizes is used, and later ones are not looked at.
  auto path = safePathString(cwd);
  if (!path && workspacePaths) {
    for (const auto& entry : *workspacePaths) {
      if ((path = normalizeWorkspaceURIOrPath(entry))) break;
    }
  }
  if (path) {
    // A refused name leaves only projectName unset; the digest is still filled in.
    event.projectName = safeProjectName(Rules::lastPathComponent(*path));
    event.cwdDigest = Rules::cwdDigest(*path);
  }
  return Rules::finish(std::move(event));
}

std::string_view AntigravityHookProjector::acknowledgementJSON(std::string_view input) {
  return HookStdinReader::hookEventName(input) == "Stop" ? "{\"decision\":\"stop\"}\n" : "{}\n";
}

}  // namespace velmoran::intake
