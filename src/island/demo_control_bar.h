#pragma once

#include <functional>
#include <vector>

#include <QtWidgets/QWidget>

#include "island/demo_controls_presenter.h"
#include "island/store_watch.h"

class QComboBox;
class QHBoxLayout;
class QPushButton;

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

// The demo control sheet: picks and starts a scenario, steps or auto-plays
// it, hides or restores the demo card, resets it, and plays the tool's side
// of a submitted demo answer. Every control calls one store operation;
// "关闭控制" closes the sheet through the store's presented flag. Main thread
// (GUI); the store outlives it.
class DemoControlBar final : public QWidget {
  Q_OBJECT

 public:
  explicit DemoControlBar(state::AppState& store, QWidget* parent = nullptr);
  const DemoControlsModel& model() const { return model_; }
  void refresh();

  static constexpr int kSheetWidth = 620;
  static constexpr int kSheetHeight = 150;
  static constexpr int kSheetPadding = 24;

 private:
  state::AppState& store_;
  DemoControlsModel model_;
  QComboBox* scenario_;
  QPushButton* autoPlay_;
  QPushButton* visibility_;
  QHBoxLayout* outcomeRow_;
  std::vector<QPushButton*> outcomeButtons_;
  StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace velmoran::island
