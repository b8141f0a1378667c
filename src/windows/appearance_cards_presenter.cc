#include "windows/appearance_cards_presenter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "state/settings_state.h"

namespace velmoran::windows {

std::string previewDetails(const CardDetailFacts& facts) {
  std::vector<std::string_view> parts;
  if (facts.showTaskSource) parts.push_back("Codex");
  if (facts.showModel) parts.push_back(facts.taskModel);
  if (facts.showThinking) parts.push_back("高");
  if (facts.showSpeed) parts.push_back("速度未接入");
  if (facts.showElapsed) parts.push_back(facts.taskElapsed);
  std::string line;
  for (const std::string_view part : parts) {
    // A tool that reports no model leaves no empty slot between two dots.
    if (part.empty()) continue;
    if (!line.empty()) line += " · ";
    line += part;
  }
  return line;
}

SampleCardFonts sampleCardFonts(std::string_view taskFontSize) {
  if (taskFontSize == "紧凑") return {15, 10};
  if (taskFontSize == "大号") return {19, 13};
  return {17, 11};
}

int retentionPosition(double minutes, RetentionRange range) {
  // The record may hold what an older version or a hand edit left there.
  if (!std::isfinite(minutes)) return range.minimum;
  return static_cast<int>(std::clamp(std::trunc(minutes), double(range.minimum), double(range.maximum)));
}

std::string retentionValue(double minutes, RetentionRange range) {
  return std::to_string(retentionPosition(minutes, range)) + " 分钟";
}

ApprovalShortcutTexts approvalShortcutTexts(bool globalShortcuts) {
  // The island never holds the keyboard outside a text field, so its own
  // way to answer is the button on the card.
  if (globalShortcuts) {
    return {"全局 Ctrl+Alt+Y · 岛内按钮", "全局 Ctrl+Alt+N · 岛内按钮",
            "全局快捷键已注册，仅作用于当前等待中的一次性审批。问题回答仍需回到原工具处理。"};
  }
  return {"岛内按钮", "岛内按钮", "全局快捷键仅作用于当前等待中的一次性审批；问题回答仍需回到原工具处理。"};
}

AppearanceCardsModel presentAppearanceCards(const AppearanceCardsFacts& facts) {
  AppearanceCardsModel model;
  model.sampleDetails = previewDetails(facts.details);
  model.sampleFonts = sampleCardFonts(facts.taskFontSize);
  model.lightSample = facts.theme == "浅色";
  model.idleRetention = retentionPosition(facts.idleRetentionMinutes, kIdleRetentionRange);
  model.idleRetentionText = retentionValue(facts.idleRetentionMinutes, kIdleRetentionRange);
  model.completedRetentionEnabled = facts.autoHideCompleted;
  model.completedRetention = retentionPosition(facts.completedRetentionMinutes, kCompletedRetentionRange);
  model.completedRetentionText = retentionValue(facts.completedRetentionMinutes, kCompletedRetentionRange);
  const auto& locations = state::SettingsState::kCursorOpenLocationOptions;
  const auto found = std::find(locations.begin(), locations.end(), facts.cursorOpenLocation);
  // A location this version does not offer shows as the default one.
  model.openLocationIndex = found == locations.end() ? 0 : static_cast<int>(found - locations.begin());
  model.shortcuts = approvalShortcutTexts(facts.globalApprovalShortcuts);
  return model;
}

}  // namespace velmoran::windows
