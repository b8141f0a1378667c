// Qt's own texts in the application's language: the standard dialogs, the
// diagnostics' save dialog among them, speak Chinese once the translations
// are installed.
#include "platform/gui/qt_translations.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTranslator>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QPushButton>

#include "app_test_support.h"

namespace velmoran {
namespace {

// The save dialog as the diagnostics export shows it, Qt's own.
struct SaveDialogTexts {
  QString title;
  QString save;
  QString cancel;
};

SaveDialogTexts saveDialogTexts() {
  QFileDialog dialog;
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  if (buttons == nullptr) return {};
  return {dialog.windowTitle(), buttons->button(QDialogButtonBox::Save)->text(),
          buttons->button(QDialogButtonBox::Cancel)->text()};
}

TEST(QtTranslationsTest, TheSaveDialogSpeaksChineseOnceInstalled) {
  QCoreApplication& application = app_test_support::qtApplication();
  const SaveDialogTexts english = saveDialogTexts();
  ASSERT_EQ(english.title, QStringLiteral("Save As"));

  ASSERT_TRUE(QtTranslations::install()) << "qt6-translations-l10n installs " << QtTranslations::kCatalog << ".qm";
  const SaveDialogTexts chinese = saveDialogTexts();
  EXPECT_EQ(chinese.title, QStringLiteral("另存为"));
  EXPECT_TRUE(chinese.save.startsWith(QStringLiteral("保存"))) << chinese.save.toStdString();
  EXPECT_EQ(chinese.cancel, QStringLiteral("取消"));

  // The application keeps it; gone with it, the other tests see Qt's English.
  auto* translator = application.findChild<QTranslator*>();
  ASSERT_NE(translator, nullptr);
  delete translator;
  EXPECT_EQ(saveDialogTexts().title, QStringLiteral("Save As"));
}

}  // namespace
}  // namespace velmoran
