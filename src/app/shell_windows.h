#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRect>

#include "island/store_watch.h"

class QWidget;

namespace velmoran {
class DesktopColorScheme;
class UserDefaults;
}  // namespace velmoran

namespace velmoran::state {
class AppState;
}  // namespace velmoran::state
namespace velmoran::windows {
class SettingsWindow;
class WorkTimelineWindow;
}

namespace velmoran::app {

// The ordinary windows beside the island: the settings window, made once
// and then shown or hidden, and the first-run guide, made anew each time it
// opens. Both host their pages; closing either never ends the application.
// Escape closes the guide as its close button does, which completes it.
// The work timeline, made anew each time the state presents it, follows the
// state's flag both ways. Each opens (the settings window each time it
// shows again) within the work area of the island's screen, below the
// island's area where it fits there, else below the pill, shrunk to the
// room it has (its content scrolls). One that shows or comes forward under
// the expanded island collapses it. Main thread only.
class ShellWindows final : public QObject {
 public:
  static constexpr const char* kWelcomeCompletedKey = "velmoran.welcome.completed.v1";

  struct IslandActions {
    std::function<void()> showExpanded;
    std::function<void()> showCompact;
    // Collapses the island where, expanded, it lies over this frame.
    std::function<void(const QRect&)> keepOff;
  };
  // The area the expanded island may take, so the windows keep out of its
  // way; none when unknown.
  using IslandArea = std::function<std::optional<QRect>()>;

  // Starts following the desktop's colour scheme on the session bus, which
  // the settings window captures when it is first made.
  ShellWindows(state::AppState& store, UserDefaults& defaults, IslandActions island);
  ~ShellWindows() override;

  // Until set, the windows open in the work area as if no island were there.
  void setIslandArea(IslandArea area);
  // The settings window's diagnostics export; until set the action does nothing.
  void setExportDiagnostics(std::function<void()> exportDiagnostics);
  // The reminders page's sound preview; until set it plays nothing.
  void setPlayCompletionSound(std::function<void()> play);

  // Shows or fronts the settings window, and expands the island above it
  // where it leaves the window clear; an island that would lie over it
  // shows collapsed. The open window keeps the island open.
  void showSettings();
  // The settings page's own close: hides the window and collapses the island.
  void closeSettings();
  // Fronts the guide when shown, else opens a new one.
  void showWelcome();
  // Both buttons of the guide: marks it completed and closes it.
  void finishWelcome();
  bool welcomeCompleted() const;
  // Opens the work timeline, or fronts the one that shows.
  void showTimeline();
  // Whether one of the windows shows in `area` of the screen.
  bool windowsIn(const QRect& area) const;

  QWidget* settingsWindow() const;
  windows::SettingsWindow* settings() const { return settings_.get(); }
  QWidget* welcomeWindow() const { return welcome_.get(); }
  // The work timeline while the state presents it; null otherwise.
  QWidget* timelineWindow() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void settingsClosed();
  // Shows, raises and activates `window`, and collapses the island where
  // it lies over it.
  void bringForward(QWidget& window);
  // Sizes `window` to `wanted`, no less than `minimum` where the room
  // allows, and moves its frame into the island's screen, out of its way,
  // whichever way it was closed before. Only for a hidden window.
  void place(QWidget& window, QSize wanted, QSize minimum) const;
  // Opens a fresh timeline when the state presents it, closes it when not.
  void followTimelineFlag();
  // Hands a closed window to the loop to delete.
  void deleteLater(QWidget* window);

  state::AppState& store_;
  UserDefaults& defaults_;
  IslandActions island_;
  IslandArea islandArea_;
  std::function<void()> exportDiagnostics_;
  std::function<void()> playCompletionSound_;
  DesktopColorScheme* desktopScheme_;
  std::unique_ptr<windows::SettingsWindow> settings_;
  std::unique_ptr<QWidget> welcome_;
  // Closed windows (a finished guide, a closed timeline) until their
  // deferred deletion; the shell's end takes them along, since their views
  // watch the state.
  std::vector<QPointer<QWidget>> closing_;
  std::unique_ptr<windows::WorkTimelineWindow> timeline_;
  island::StoreWatch timelineWatch_{*this, [this] { followTimelineFlag(); }};
};

}  // namespace velmoran::app
