#pragma once

// What every hook projector fuzz target asserts about an event it got:
// it passes validation and survives the wire form unchanged, since the
// helper sends exactly encoded() and the application decodes and validates
// it again. Also checks the hook-name scan that runs on the same bytes.
#include <cstdlib>
#include <optional>
#include <string_view>

#include "intake/hook_stdin_reader.h"
#include "ledger/agent_event_validator.h"
#include "ledger/normalized_event.h"
#include "platform/unicode_text.h"

namespace velmoran::intake::fuzz {

inline void checkEvent(const std::optional<ledger::NormalizedEvent>& event) {
  if (!event) return;
  if (!ledger::AgentEventValidator::validate(*event).ok()) std::abort();
  const auto line = event->encoded();
  if (!line) std::abort();
  const auto decoded = ledger::NormalizedEvent::decode(*line);
  if (!decoded.ok() || !(decoded.value() == *event)) std::abort();
}

inline void checkHookName(std::string_view input) {
  const auto name = HookStdinReader::hookEventName(input);
  if (name && !UnicodeText::isSafeLabel(*name, HookStdinReader::kMaxHookNameBytes)) std::abort();
}

}  // namespace velmoran::intake::fuzz
