#pragma once

#include <cstdint>

#include "platform/instant.h"

namespace velmoran::ledger {

// Milliseconds from `earlier` to `later`, 0 when `later` is not after it.
// Unsigned, so the span between any two instants fits without overflow.
inline std::uint64_t millisAfter(Instant earlier, Instant later) {
  if (later.millis <= earlier.millis) return 0;
  return static_cast<std::uint64_t>(later.millis) - static_cast<std::uint64_t>(earlier.millis);
}

}  // namespace velmoran::ledger
