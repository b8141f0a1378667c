/*
 * Fills the first section it is given with a fixed status row and a wrapped sentence below it;
 * nothing here reads or changes stored settings.
 */
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "windows/settings_pages.h"
#include "windows/settings_section.h"

namespace velmoran::windows {

void buildAccountPage(const SettingsPageContext&, std::span<SettingsSection* const> sections) {
  SettingsSection& account = *sections[0];
  account.addRow("账号与同步", settingsValueLabel("暂未接入", &account));
  QLabel* text = settingsValueLabel("账号登录、账号资料与云同步暂未接入。", &account);
  text->setWordWrap(true);
  account.body()->addWidget(text);
}

}  // namespace velmoran::windows
