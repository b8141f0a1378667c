#pragma once

// What every hook projector fuzz target asserts about an event it got:
// it passes validation and survives the wire form unchanged, since the
// helper sends exactly encoded() and the application decodes and validates
// it again. Also checks the hook-name scan that runs on the same bytes.
#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <string>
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

// The hook name the scan stands in for, by the regular expression
// "(?:hook_event_name|hookEventName)"\s*:\s*"([^"\\]*)" with \s as tab,
// line feed, form feed, carriage return and the Unicode separators. Only
// for valid UTF-8 input; RE2 is linear as well, so 256 KiB stay cheap.
inline std::optional<std::string> referenceHookName(std::string_view input) {
  static const RE2 pattern(R"re("(?:hook_event_name|hookEventName)"[\t\n\f\r\p{Z}]*:[\t\n\f\r\p{Z}]*"([^"\\]*)")re");
  std::string capture;
  if (RE2::PartialMatch(input, pattern, &capture) &&
      UnicodeText::isSafeLabel(capture, HookStdinReader::kMaxHookNameBytes)) {
    return capture;
  }
  return std::nullopt;
}

inline void checkHookName(std::string_view input) {
  const auto name = HookStdinReader::hookEventName(input);
  if (name && !UnicodeText::isSafeLabel(*name, HookStdinReader::kMaxHookNameBytes)) std::abort();
}

}  // namespace velmoran::intake::fuzz
