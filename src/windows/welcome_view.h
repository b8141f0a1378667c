#pragma once

#include <functional>

#include <QtWidgets/QWidget>

class QAbstractScrollArea;

namespace velmoran::state {
class AppState;
}

namespace velmoran::windows {

// The first-run guide's content: the application's mark and line, one card
// per tool the guide connects (icon, badge, what connecting touches, the
// connect button), the note on DeepSeek Harness and local data, and the two
// buttons that close the guide. The cards follow the state in place while
// the guide shows; a connect button only hands the press to the state.
// Always dark, whatever the desktop's scheme. The backdrop covers the whole
// view; the content keeps kWidth x kHeight, centred, where it has the room,
// and gives up the list's height first where it has less.
// Main thread; borrows the state, which outlives it.
class WelcomeView final : public QWidget {
 public:
  static constexpr int kWidth = 820;
  static constexpr int kHeight = 680;

  // `onLater` runs for "稍后设置", `onFinish` for "进入Velmoran", which the
  // Return key presses anywhere in the view's window.
  WelcomeView(state::AppState& state, std::function<void()> onLater, std::function<void()> onFinish,
              QWidget* parent = nullptr);

  // Gives `area`'s bars the guide's own look: the list's, and the window's
  // that scrolls the whole view where even its least size does not fit.
  static void styleScrollBars(QAbstractScrollArea& area);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmoran::windows
