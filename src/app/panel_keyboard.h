#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QtCore/QObject>

class QWidget;

namespace velmoran {
class X11OutsideFocusWatch;
}

namespace velmoran::app {

// Lets a panel that never takes the keyboard have it while the user types in
// one of its text fields. A press on a text field turns the window's input
// hint on and gives it the keyboard as of the press: where the user has
// pressed again since (in the same millisecond of the server's clock too),
// or something has moved the keyboard (a click on another window or a
// window manager's key while this thread was busy), the field takes nothing. Leaving the field (a press
// elsewhere in the panel, the focus moving off it, the panel hiding) turns
// the hint off and hands the keyboard back to the window that had it. A click on any other
// window hands the keyboard to that window's client before the click or a
// key typed after it goes on, and so does the window manager naming another
// window active: a manager that still takes the window that had the
// keyboard as active would move it nowhere, and the user's next keys would
// land in the panel. That hand-off runs on X11OutsideFocusWatch's own
// thread, so a busy main thread holds up no click; it learns of the turn
// afterwards.
// Borrows the panel, which owns it; main thread only.
class PanelKeyboard final : public QObject {
 public:
  explicit PanelKeyboard(QWidget& panel);
  ~PanelKeyboard() override;

  // True from a press on a text field until the field is left.
  bool holdsKeyboard() const { return holding_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool isTextField(QWidget* widget) const;
  // `pressTime`: the X server time of the press on the field.
  void take(std::uint32_t pressTime);
  // `returnFocus`: hand the keyboard to the window that had it.
  void giveBack(bool returnFocus);
  // The watch moved the keyboard away while armed as `arming`.
  void turnedAway(std::uint64_t arming);

  QWidget& panel_;
  bool holding_ = false;
  bool activated_ = false;
  std::optional<std::uint32_t> previous_;
  std::unique_ptr<X11OutsideFocusWatch> elsewhere_;  // none off X11
  std::uint64_t arming_ = 0;
};

}  // namespace velmoran::app
