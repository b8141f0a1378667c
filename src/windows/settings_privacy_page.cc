/*
 * Fills the privacy page's one section with three fixed rows of label and value and a closing
 * note; it reads no state, so nothing here needs watching or refreshing.
 */
#include <QtWidgets/QLabel>

#include "windows/settings_pages.h"
#include "windows/settings_section.h"

namespace velmoran::windows {

void buildPrivacyPage(const SettingsPageContext&, std::span<SettingsSection* const> sections) {
  SettingsSection& data = *sections[0];
  const struct {
    const char* label;
    const char* value;
  } rows[] = {
      {"任务状态与工作账本", "保存在本机 SQLite"},
      {"聊天正文与工具内容", "不写入应用数据库"},
      {"网络访问", "由用户触发的联网功能使用"},
  };
  for (const auto& row : rows) data.addRow(row.label, settingsValueLabel(row.value, &data));
  data.addNote("隐私控制面板暂未接入。Codex 额度只在手动刷新时联网；连接器状态可在对应设置中查看。");
}

}  // namespace velmoran::windows
