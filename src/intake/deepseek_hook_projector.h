#pragma once

#include <optional>
#include <string_view>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::intake {

// DeepSeek Harness's hook bridge speaks the Codex hook format: the Codex
// projection relabelled with provider "deepseek", the bridge's source and
// identifiers prefixed "deepseek-". A tool result that is text ending
// "[exit code: N]" with N other than 0 is a tool failure. Its permission
// requests and questions are not projected (none). Pure; any thread.
struct DeepSeekHookProjector {
  static constexpr std::string_view kSource = "deepseek-hooks-bridge-codex";

  static std::optional<ledger::NormalizedEvent> project(std::string_view input, Instant now);
};

}  // namespace velmoran::intake
