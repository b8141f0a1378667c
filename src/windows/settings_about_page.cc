#include <functional>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "island/store_watch.h"
#include "platform/gui/qt_text.h"
#include "windows/about_page_presenter.h"
#include "windows/settings_pages.h"
#include "windows/settings_section.h"

namespace velmoran::windows {

namespace {

// The about page: the section "Velmoran" reads the mode flags, the
// selection, the connector flags and the sessions; "帮助" holds the quick
// help, the demo switch, a demo step and the diagnostics export.
class AboutPage final : public QObject {
 public:
  AboutPage(const SettingsPageContext& context, SettingsSection& about, SettingsSection& help)
      : QObject(&about), store_(context.store) {
    version_ = value(about, "版本", "versionValue");
    runMode_ = value(about, "运行方式", "runModeValue");
    connectors_ = value(about, "连接器", "connectorsValue");
    // The summary names up to four connectors: it wraps rather than
    // widening the window.
    connectors_->setWordWrap(true);
    connectors_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    button(help, "快速上手", "quickHelpButton", [store = store_] { store.showNotice(kQuickHelpNotice); });
    demo_ = button(help, "", "demoModeButton", [this] { store_.setDemoMode(shown_.wantsDemoMode); });
    advance_ = button(help, "刷新模拟状态", "advanceSimulationButton", [store = store_] { store.advanceSimulation(); });
    button(help, "导出诊断", "exportDiagnosticsButton", [exportDiagnostics = context.exportDiagnostics] {
      if (exportDiagnostics) exportDiagnostics();
    });

    watch_.watch(store_.isLiveMode());
    watch_.watch(store_.isDemoMode());
    watch_.watch(store_.selectedLiveSessionID());
    watch_.watch(store_.liveSessions());
    for (const char* provider : {"codex", "workbuddy", "antigravity", "deepseek"}) {
      watch_.watch(store_.hookInstalled(provider));
    }
    shown_ = presentAboutPage(store_);
    draw();
  }

 private:
  static QLabel* value(SettingsSection& section, const char* label, const char* name) {
    QLabel* shown = settingsValueLabel("", &section);
    shown->setObjectName(QString::fromUtf8(name));
    section.addRow(label, shown);
    return shown;
  }

  QPushButton* button(SettingsSection& section, const char* text, const char* name, std::function<void()> action) {
    auto* pressed = new QPushButton(qtText(text), &section);
    pressed->setObjectName(QString::fromUtf8(name));
    pressed->setAccessibleName(qtText(text));
    section.body()->addWidget(pressed, 0, Qt::AlignLeft);
    connect(pressed, &QPushButton::clicked, this, std::move(action));
    fitText(*pressed);
    return pressed;
  }

  // The style pads a button only up to its minimum width: a six-character
  // title would touch the frame.
  static void fitText(QPushButton& button) {
    button.setMinimumWidth(button.fontMetrics().horizontalAdvance(button.text()) + 32);
  }

  void refresh() {
    AboutPageModel model = presentAboutPage(store_);
    if (model == shown_) return;
    shown_ = std::move(model);
    draw();
  }

  void draw() {
    version_->setText(qtText(shown_.version));
    runMode_->setText(qtText(shown_.runMode));
    connectors_->setText(qtText(shown_.connectors));
    demo_->setText(qtText(shown_.demoButton));
    demo_->setAccessibleName(qtText(shown_.demoButton));
    fitText(*demo_);
    advance_->setEnabled(shown_.canAdvanceSimulation);
  }

  SettingsStore store_;
  QLabel* version_;
  QLabel* runMode_;
  QLabel* connectors_;
  QPushButton* demo_;
  QPushButton* advance_;
  AboutPageModel shown_;
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace

void buildAboutPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  new AboutPage(context, *sections[0], *sections[1]);
}

}  // namespace velmoran::windows
