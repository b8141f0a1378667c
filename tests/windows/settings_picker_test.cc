// The settings' picker: its list, a window of its own, in the window's scheme.
#include "windows/settings_picker.h"

#include <gtest/gtest.h>

#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QVBoxLayout>

#include "island/island_test_support.h"
#include "island/window_palette.h"

namespace velmoran::windows {
namespace {

using island_test_support::settle;

// The popup list is a separate top-level window, so the scheme has to reach it from the picker's
// window. Both the list's palette and a painted pixel are checked, since a right palette doesn't
// prove a right background.
TEST(SettingsPickerTest, ItsListTakesTheWindowsScheme) {
  for (const island::ColorScheme scheme : {island::ColorScheme::Dark, island::ColorScheme::Light}) {
    const bool dark = scheme == island::ColorScheme::Dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    QWidget window;
    window.setPalette(island::windowPalette(scheme));
    // The layout and the picker have the window as parent, which deletes them when it goes out of
    // scope at the end of each pass.
    auto* layout = new QVBoxLayout(&window);
    auto* picker = new SettingsPicker(&window);
    picker->addItems({QStringLiteral("自动"), QStringLiteral("内建显示器"), QStringLiteral("主显示器")});
    layout->addWidget(picker);
    window.show();
    settle();
    picker->showPopup();
    settle();
    QWidget* list = picker->view();
    ASSERT_TRUE(list->isVisible());
    const QImage shown = island_test_support::renderBoth(*list->window(),
                                                         std::string("settings-picker-list-") + (dark ? "dark" : "light"));
    const QColor base = list->palette().color(QPalette::Base);
    const QColor text = list->palette().color(QPalette::Text);
    // Lightness runs from 0 to 255, so 128 splits dark from light.
    EXPECT_EQ(base.lightness() < 128, dark) << base.name().toStdString();
    EXPECT_EQ(text.lightness() > 128, dark) << text.name().toStdString();
    // Samples near the right edge at half height, away from the left-aligned item texts.
    const QColor middle = island_test_support::pixel(shown, list->window()->width() - 6.0, list->window()->height() / 2.0);
    EXPECT_EQ(middle.lightness() < 128, dark) << middle.name().toStdString();
    picker->hidePopup();
  }
}

}  // namespace
}  // namespace velmoran::windows
