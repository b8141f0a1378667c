#pragma once

namespace velmoran::windows {

// The colours of the settings pages' status texts and marks: connected or
// working, needs the user, working without our hook, nothing to say. The
// widget picks the shade for the window's scheme (statusToneColor).
enum class StatusTone { Green, Orange, Cyan, Secondary };

}  // namespace velmoran::windows
