#pragma once

#include <cstdint>
#include <optional>

#include <QtCore/QObject>

class QWidget;

namespace velmoran::app {

// Lets a panel that never takes the keyboard have it while the user types in
// one of its text fields. A press on a text field turns the window's input
// hint on and activates it; leaving the field (a press elsewhere in the
// panel, the focus moving off it, the panel hiding) turns the hint off and
// hands the keyboard back to the window that had it. A click on another
// window only turns the hint off: the keyboard is where the user put it.
// Borrows the panel, which owns it; main thread only.
class PanelKeyboard final : public QObject {
 public:
  explicit PanelKeyboard(QWidget& panel);

  // True from a press on a text field until the field is left.
  bool holdsKeyboard() const { return holding_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool isTextField(QWidget* widget) const;
  void take();
  // `returnFocus`: hand the keyboard to the window that had it.
  void giveBack(bool returnFocus);

  QWidget& panel_;
  bool holding_ = false;
  bool activated_ = false;
  std::optional<std::uint32_t> previous_;
};

}  // namespace velmoran::app
