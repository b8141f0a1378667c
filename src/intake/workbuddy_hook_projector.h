#pragma once

#include <optional>
#include <string_view>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::intake {

// Turns the JSON of a WorkBuddy hook call into at most one event with
// provider "workbuddy" and source "hook". Identifiers pass the safe-value
// rule before use; notifications and permission requests become questions,
// which the helper only sends (it never waits on a WorkBuddy hook). Also
// decides which notifications are not tracked at all. Pure; any thread.
struct WorkBuddyHookProjector {
  static constexpr std::string_view kSource = "hook";
  // Written after every WorkBuddy hook call, whatever happened.
  static constexpr std::string_view kAcknowledgement = "{\"continue\":true,\"suppressOutput\":true}\n";

  static std::optional<ledger::NormalizedEvent> project(std::string_view input, Instant now);
  // True for a Notification hook whose type (lower-cased, "permission_prompt"
  // when absent) is none of permission_prompt, elicitation_dialog and
  // question_prompt; the helper then only acknowledges.
  static bool isIgnoredNotification(std::string_view input);
};

}  // namespace velmoran::intake
