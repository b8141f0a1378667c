#pragma once

#include <functional>

#include <QtWidgets/QWidget>

class QAbstractScrollArea;
class QVBoxLayout;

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
// view; the content keeps kWidth x kHeight, centred, where it has the room.
// Where it has less the content narrows and its lines wrap, the list gives
// up its height first, and below that the header scrolls with the list, so
// the two buttons always show.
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

  // The least size at which every part shows whole: the header scrolled
  // with the list.
  QSize minimumSizeHint() const override;
  // The list takes up whatever height the window has, so the view's own
  // height never follows its width.
  bool hasHeightForWidth() const override { return false; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Puts the header over the list, or at the list's top where the view is
  // too low for both.
  void placeHeader();

  QWidget* header_;
  QWidget* list_;
  QVBoxLayout* column_;
  QVBoxLayout* items_;
};

}  // namespace velmoran::windows
