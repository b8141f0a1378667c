#pragma once

#include <cstddef>

namespace velmoran::intake {

// The bounds of the event socket, which its server, its client and the hook
// helper's reading of standard input all hold to.

// The largest line body in either direction, newline not counted.
inline constexpr std::size_t kMaxSocketMessageBytes = 262144;
// Longer paths are refused, never cut to a different path.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

}  // namespace velmoran::intake
