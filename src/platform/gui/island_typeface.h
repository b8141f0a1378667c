#pragma once

namespace velmoran {

// The application's typeface: Noto Sans CJK SC (fonts-noto-cjk), whose
// Latin and Chinese glyphs are drawn as one face, so a line mixing both
// ("infra · Codex 工作会话") reads in one typeface. The desktop's default sans
// face is often a Latin one (DejaVu Sans) that hands the Chinese glyphs to
// another. The renders of the island's tests go through the same set-up.
// Main thread, after the Qt application exists.
struct IslandTypeface {
  static constexpr const char* kFamily = "Noto Sans CJK SC";
  // Sets the application font's families to the first installed of ours
  // and the fallbacks after it, keeping the desktop's size. With none
  // installed the desktop's font stays.
  static void install();
};

}  // namespace velmoran
