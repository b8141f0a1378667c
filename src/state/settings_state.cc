/*
 * Keeps the island's size and preset name in step: a known preset writes both dimensions, and a
 * dimension set by hand renames the preset.
 */
#include "state/settings_state.h"

#include <algorithm>
#include <cmath>

namespace velmoran::state {

void SettingsState::selectLayoutPreset(std::string_view name) {
  layoutPreset.set(std::string(name));
  for (const LayoutPreset& preset : kLayoutPresets) {
    if (preset.name != name) continue;
    // Directly, not through the clamping setters, which would rename the preset.
    islandWidth.set(preset.width);
    islandHeight.set(preset.height);
    return;
  }
}

void SettingsState::setIslandWidth(double width) {
  // NaN would pass through std::clamp unchanged, as its comparisons are all false.
  if (!std::isfinite(width)) return;
  islandWidth.set(std::clamp(width, kMinIslandWidth, kMaxIslandWidth));
  layoutPreset.set(std::string(kCustomLayoutPreset));
}

void SettingsState::setIslandHeight(double height) {
  if (!std::isfinite(height)) return;
  // A height of 700 becomes 580, and 100 becomes 300.
  islandHeight.set(std::clamp(height, kMinIslandHeight, kMaxIslandHeight));
  layoutPreset.set(std::string(kCustomLayoutPreset));
}

}  // namespace velmoran::state
