#pragma once

#include <optional>
#include <string_view>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::intake {

// DeepSeek Harness's hook bridge speaks the Codex hook format: the Codex
// projection relabelled with provider "deepseek", the bridge's source and
// identifiers prefixed "deepseek-". Its permission requests and questions
// are not projected (none). Pure; any thread.
struct DeepSeekHookProjector {
  static constexpr std::string_view kSource = "deepseek-hooks-bridge-codex";

  static std::optional<ledger::NormalizedEvent> project(std::string_view input, Instant now);
};

}  // namespace velmoran::intake
