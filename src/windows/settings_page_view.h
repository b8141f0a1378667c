#pragma once

#include <vector>

#include <QtWidgets/QWidget>

#include "windows/settings_page.h"

class QPushButton;
class QScrollArea;

namespace velmoran::windows {

class SettingsSection;
struct SettingsPageContext;

// The detail pane of one page: the close button at its top trailing corner
// and, below the button's line, its titled sections, top to bottom, in a
// scrolling form. The page's builder fills the sections, whose rows wrap to
// the pane's width; only a pane narrower than they can wrap to scrolls
// sideways too. The control that has, or last had, the keyboard focus
// keeps its place in the view while rows above it change height. Main
// thread (GUI); the context outlives it.
class SettingsPageView final : public QWidget {
  Q_OBJECT

 public:
  // The form's margins and the close button's distance from the corner.
  static constexpr int kSideMargin = 24, kTopMargin = 12, kBottomMargin = 24;

  SettingsPageView(SettingsPage page, const SettingsPageContext& context, QWidget* parent);

  SettingsPage page() const { return page_; }
  const std::vector<SettingsSection*>& sections() const { return sections_; }
  QPushButton* closeButton() const { return close_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void tintCloseIcon();

  SettingsPage page_;
  QScrollArea* scroll_;
  QPushButton* close_;
  std::vector<SettingsSection*> sections_;
};

}  // namespace velmoran::windows
