#pragma once

// What the projector tests share: the time they project at and a way to
// vary one hook input.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::intake::hook_test {

using ledger::AgentEventType;
using Payload = std::map<std::string, std::string>;
using nlohmann::json;

inline constexpr Instant kNow = Instant::fromMillis(1'740'816'930'250);

// `input` with the keys of `extra` added or replaced.
inline json with(json input, const json& extra) {
  input.update(extra);
  return input;
}

}  // namespace velmoran::intake::hook_test
