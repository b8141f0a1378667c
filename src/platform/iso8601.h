#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/instant.h"

namespace velmoran {

// ISO 8601 internet date-time text, the form instants take in JSON.
// Pure functions; any thread.
struct Iso8601 {
  // UTC with milliseconds: "2025-03-01T08:15:30.250Z".
  static std::string format(Instant instant);
  // Full date, "T", time with or without a fraction, then "Z" or an offset
  // ("+08:00" or "+0800"). A fraction finer than milliseconds is truncated.
  // None for anything else, including a missing zone.
  static std::optional<Instant> parse(std::string_view text);
};

}  // namespace velmoran
