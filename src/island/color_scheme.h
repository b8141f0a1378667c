#pragma once

namespace velmoran::island {

// Light or dark: what the desktop prefers, or what a window is forced to.
enum class ColorScheme { Light, Dark };

}  // namespace velmoran::island
