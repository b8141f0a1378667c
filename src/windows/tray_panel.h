#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>

#include <QtCore/QPointer>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

#include "island/store_watch.h"
#include "windows/tray_panel_presenter.h"

class QAbstractButton;
class QGridLayout;
class QScrollArea;
class QTimer;

namespace velmoran {
class X11PressHearing;
}
namespace velmoran::state {
class AppState;
}
namespace velmoran::island {
class ElidedLabel;
class ProviderClientIcon;
}  // namespace velmoran::island

namespace velmoran::windows {

class TrayCardBox;
class TrayDot;
class TrayPillView;
class TrayRowButton;

// The tray item's panel, always dark: the application's state in a glance
// (listening, active sessions, the card the island shows, the connected
// tools) and its entry points. Everything shown comes from the state
// through presentTrayPanel; while shown it follows every change in place,
// while hidden it does nothing until shown again. An entry that leaves the
// panel calls the host's action; collapsing the card and resetting the demo
// act on the state and leave the panel open. Shown as a window of its own
// it goes away as a tray popup does: on Escape, on a press outside it and
// when it loses activation. While shown it holds the pointer from its first
// frame, so a press anywhere else reaches it: where another program holds
// the pointer (a menu, a drag), it tries again every kPointerRetry until it
// holds it or hides, and it takes it again when its window shows anew (a
// window manager reparenting it unmaps it, and the grab goes with that).
// Until it holds the pointer, a press beside it that the X server reports
// (to the program holding the pointer, say) closes it all the same, so the
// keys typed after it never reach the panel.
// The rows scroll when the panel is given less than contentHeight(). Main
// thread (GUI); the state outlives it.
class TrayPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 348;
  // How long a refused pointer grab waits before the next try: shorter than
  // a user takes from a menu's closing click to the next.
  static constexpr std::chrono::milliseconds kPointerRetry{50};

  struct Actions {
    std::function<void()> openWelcome;
    std::function<void()> openSettings;
    std::function<void()> openDemoControls;
    std::function<void()> expandIsland;
    std::function<void()> openTimeline;
    std::function<void()> quit;
  };

  TrayPanel(state::AppState& store, Actions actions, QWidget* parent = nullptr);
  ~TrayPanel() override;

  const TrayPanelModel& model() const { return model_; }
  // The height the whole content wants at kWidth.
  int contentHeight() const;
  // The entries above the quit row in one column, or in two side by side
  // (down the first, then the second, quitting last, without their
  // chevrons): a short screen (1366x768 at twice the scale) then still
  // shows every row.
  void setRowColumns(int columns);
  int rowColumns() const { return rowColumns_; }
  QSize sizeHint() const override;
  // Called after a change of the state made contentHeight() change.
  void setContentHeightChanged(std::function<void()> changed) { heightChanged_ = std::move(changed); }

  // Whether the user sees the panel: shown, and neither minimised nor
  // unmapped by a window manager since (one that left it on another
  // workspace, say), which Qt takes as shown still.
  bool showsToTheUser() const;

  // Reads the state again and redraws what differs; while hidden only
  // remembers to do so when shown.
  void refresh();
  // The same now, shown or not: before the panel is sized and shown.
  void sync();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Takes the pointer while the panel's window shows: from then on every
  // press, beside the panel too, comes here. Refused, tries again later and
  // hears the presses meanwhile.
  void holdPointer();
  // A press heard while the panel does not hold the pointer.
  void pressHeard();
  void apply(const TrayPanelModel& model);
  // Lays the shown entries out in rowColumns_ columns.
  void placeRows();
  void trigger(TrayAction action);

  state::AppState& store_;
  Actions actions_;
  TrayPanelModel model_;
  bool applied_ = false;
  bool stale_ = false;
  // The window whose exposures are watched.
  QPointer<QWindow> exposing_;
  bool holdingPointer_ = false;
  bool unmapped_ = false;  // since it was shown, and not mapped again
  QTimer* pointerRetry_;  // runs only while shown without the pointer
  // Hears presses only while shown without the pointer.
  std::unique_ptr<X11PressHearing> pressesHeard_;
  std::function<void()> heightChanged_;
  QScrollArea* scroll_;
  QWidget* content_;
  TrayDot* dot_;
  island::ElidedLabel* subtitle_;
  TrayCardBox* card_;
  island::ProviderClientIcon* cardIcon_;
  island::ElidedLabel* cardTitle_;
  TrayPillView* chip_;
  TrayDot* progress_;
  std::array<TrayPillView*, 4> pills_{};
  // One per TrayAction before Quit, in the order they show; hidden while
  // the model leaves them out.
  std::array<TrayRowButton*, 7> rows_{};
  QGridLayout* rowGrid_;
  QWidget* quitDivider_;
  int rowColumns_ = 1;
  TrayRowButton* quit_;
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace velmoran::windows
