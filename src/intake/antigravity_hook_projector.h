#pragma once

#include <optional>
#include <string_view>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::intake {

// Turns the JSON of an Antigravity hook call into at most one event with
// provider "antigravity" and source "hook". Antigravity reports
// conversations, numbers its invocations instead of naming turns, nests the
// tool call and may give the working directory as a list of workspace URIs;
// this maps all of that onto the common event. Pure; any thread.
struct AntigravityHookProjector {
  static constexpr std::string_view kSource = "hook";

  static std::optional<ledger::NormalizedEvent> project(std::string_view input, Instant now);
  // {"decision":"stop"} plus a newline when the hook name in the raw text is
  // exactly "Stop"; {} plus a newline otherwise, also without a name.
  static std::string_view acknowledgementJSON(std::string_view input);
};

}  // namespace velmoran::intake
