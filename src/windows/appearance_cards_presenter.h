#pragma once

#include <string>
#include <string_view>

namespace velmoran::windows {

// The switches of "任务卡信息" and the current task, for the sample card.
struct CardDetailFacts {
  bool showTaskSource = true;
  bool showModel = false;
  bool showThinking = true;
  bool showSpeed = true;
  bool showElapsed = true;
  std::string taskModel;  // from the agent: plain text
  std::string taskElapsed;
};

// The sample card's detail line: "Codex", the task's model, "高", "速度未接入"
// and the task's elapsed time, each while its switch is on, joined with
// " · "; empty with every switch off. The reasoning part is always the
// sample word, whatever the task reports. Pure.
std::string previewDetails(const CardDetailFacts& facts);

// The sample card's title and detail sizes in pixels for the task font size
// setting; any unknown value reads as "标准".
struct SampleCardFonts {
  double title = 17;
  double detail = 11;
  friend bool operator==(const SampleCardFonts&, const SampleCardFonts&) = default;
};
SampleCardFonts sampleCardFonts(std::string_view taskFontSize);

// A retention slider's bounds in minutes, and the slider position and value
// text ("15 分钟") for a stored value: its integer part, within the bounds.
struct RetentionRange {
  int minimum;
  int maximum;
};
inline constexpr RetentionRange kIdleRetentionRange{1, 120};
inline constexpr RetentionRange kCompletedRetentionRange{1, 1440};
int retentionPosition(double minutes, RetentionRange range);
std::string retentionValue(double minutes, RetentionRange range);

// The texts of "操作" that follow the global approval shortcuts.
struct ApprovalShortcutTexts {
  std::string allow;  // the value of the row "允许一次"
  std::string deny;   // the value of the row "拒绝"
  std::string note;   // the section's caption
  friend bool operator==(const ApprovalShortcutTexts&, const ApprovalShortcutTexts&) = default;
};
ApprovalShortcutTexts approvalShortcutTexts(bool globalShortcuts);

// The values the sections "任务卡信息" to "操作" are drawn from.
struct AppearanceCardsFacts {
  CardDetailFacts details;
  std::string theme = "跟随系统";
  std::string taskFontSize = "标准";
  double idleRetentionMinutes = 15;
  bool autoHideCompleted = true;
  double completedRetentionMinutes = 60;
  bool showQuotaPlan = true;
  std::string cursorOpenLocation = "IDE 窗口";
  bool disableTaskJump = false;
  bool globalApprovalShortcuts = false;
  bool enterSubmitsAnswer = false;
};

// What those sections show. Pure; main thread.
struct AppearanceCardsModel {
  std::string sampleDetails;
  SampleCardFonts sampleFonts;
  // A white card with dark text; otherwise black with white text, whatever
  // the desktop's scheme.
  bool lightSample = false;
  int idleRetention = 15;
  std::string idleRetentionText;
  bool completedRetentionEnabled = true;
  int completedRetention = 60;
  std::string completedRetentionText;
  int openLocationIndex = 0;  // into SettingsState::kCursorOpenLocationOptions
  ApprovalShortcutTexts shortcuts;
};
AppearanceCardsModel presentAppearanceCards(const AppearanceCardsFacts& facts);

}  // namespace velmoran::windows
