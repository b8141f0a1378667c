#pragma once

#include <array>
#include <functional>

#include <QtWidgets/QWidget>

#include "island/store_watch.h"
#include "windows/settings_page.h"
#include "windows/settings_pages.h"
#include "windows/settings_window_presenter.h"

class QListWidget;
class QMessageBox;
class QStackedWidget;

namespace velmoran::windows {

class SettingsPageView;

// The settings window: a sidebar of the eight pages beside the selected
// page, in the scheme the theme setting asks for, with the notice alert
// while the settings carry a notice. It keeps no state of the application:
// the selected page is its own, everything else is read from the state.
// Hiding it clears the notice, so a notice never waits for a later opening.
// Closing (also with Escape) only hides it; the host keeps it for the next
// opening. Main thread (GUI); the state outlives it.
class SettingsWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 940, kHeight = 720;
  static constexpr int kMinimumWidth = 780, kMinimumHeight = 600;
  static constexpr int kSidebarWidth = 220;
  // Narrower than kSidebarWidth + kLeastPageWidth, the sidebar gives way to
  // the page, down to its icons alone.
  static constexpr int kLeastPageWidth = 408;
  static constexpr int kIconSidebarWidth = 56;
  // The sidebar's width in a window `windowWidth` wide; below this width
  // its rows show their icons alone.
  static int sidebarWidth(int windowWidth);
  static constexpr int kSidebarTextWidth = 120;

  // `system` is the desktop's scheme when the window is made, which
  // "跟随系统" keeps for the window's life.
  SettingsWindow(SettingsPageContext context, ColorScheme system, QWidget* parent = nullptr);

  SettingsPage selectedPage() const { return selected_; }
  void selectPage(SettingsPage page);
  ColorScheme colorScheme() const { return scheme_; }
  // The page's pane, built when first shown; null before.
  SettingsPageView* pageView(SettingsPage page) const;
  // The notice alert while one is shown; null otherwise.
  QMessageBox* noticeAlert() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void applyScheme(ColorScheme scheme);
  void showAlert(const NoticeAlert& alert);
  void closeAlert();

  SettingsPageContext context_;
  ColorScheme system_;
  ColorScheme scheme_ = ColorScheme::Light;
  bool schemeApplied_ = false;
  SettingsPage selected_ = SettingsPage::General;
  QWidget* sidebar_;
  QWidget* heading_;
  QListWidget* pageList_;
  QStackedWidget* stack_;
  std::array<SettingsPageView*, kSettingsPages.size()> pages_{};
  QMessageBox* alert_ = nullptr;
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace velmoran::windows
