#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QVBoxLayout>

#include "island/store_watch.h"
#include "windows/settings_pages.h"
#include "windows/settings_picker.h"
#include "windows/settings_section.h"
#include "windows/settings_window_presenter.h"

namespace velmoran::windows {

namespace {

// The rows of "语言与系统": the language picker, bound to the stored choice,
// and the launch-at-login switch, which shows the state's value and asks the
// shell for a change.
class LanguageAndSystemRows final : public QObject {
 public:
  LanguageAndSystemRows(SettingsStore store, SettingsSection& section) : QObject(&section), store_(store) {
    language_ = new SettingsPicker(&section);
    language_->setObjectName(QStringLiteral("languagePicker"));
    language_->setMinimumWidth(160);
    section.addRow("界面语言", language_);
    connect(language_, &QComboBox::activated, this,
            [this](int index) { store_.settings().language.set(language_->itemText(index).toStdString()); });

    launchAtLogin_ = new QCheckBox(&section);
    launchAtLogin_->setObjectName(QStringLiteral("launchAtLoginToggle"));
    section.addRow("登录时启动Velmoran", launchAtLogin_);
    onSwitchChanged(launchAtLogin_, this, [this](bool wanted) {
      store_.requestLaunchAtLogin(wanted);
      // The switch shows only what the state holds: the shell's answer
      // moves it, so a refused change leaves it where it was.
      refresh();
    });

    watch_.watch(store_.settings().language);
    watch_.watch(store_.settings().launchAtLogin);
    refresh();
  }

 private:
  void refresh() {
    const GeneralPageModel model = presentGeneralPage(store_.settings());
    const QSignalBlocker blockLanguage(language_);
    const QSignalBlocker blockToggle(launchAtLogin_);
    QStringList options;
    for (const auto& option : model.languages) options.push_back(QString::fromStdString(option));
    QStringList shown;
    for (int i = 0; i < language_->count(); ++i) shown.push_back(language_->itemText(i));
    if (shown != options) {
      language_->clear();
      language_->addItems(options);
    }
    language_->setCurrentIndex(model.languageIndex);
    launchAtLogin_->setChecked(model.launchAtLogin);
  }

  SettingsStore store_;
  QComboBox* language_;
  QCheckBox* launchAtLogin_;
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace

void buildGeneralPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  new LanguageAndSystemRows(context.store, *sections[0]);
  sections[0]->addNote("界面语言只保存选择，界面文字保持中文。登录时启动由桌面会话的自动启动项完成。");
}

}  // namespace velmoran::windows
