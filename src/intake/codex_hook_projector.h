#pragma once

#include <optional>
#include <string_view>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::intake {

// Turns the JSON of a Codex hook call into at most one event with provider
// "codex" and source "hook", and decides whether Codex expects a JSON
// acknowledgement. A PermissionRequest becomes an approval request whose
// "request_id" the approval hand-off keys on. Pure; any thread. Every
// problem (oversized or unreadable input, a field of the wrong type, a
// missing required field, an unknown hook, a rejected event) gives none.
struct CodexHookProjector {
  static std::optional<ledger::NormalizedEvent> project(std::string_view input, Instant now);
  // True for "Stop", "StopFailure" and "SubagentStop": Codex then waits for
  // {"continue":true}. Uses the JSON's "hook_event_name" when it reads,
  // otherwise the name found in the raw text (a cut input still counts).
  static bool requiresJSONAcknowledgement(std::string_view input);
};

}  // namespace velmoran::intake
