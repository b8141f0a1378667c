#pragma once

#include <functional>

#include <QtWidgets/QWidget>

#include "island/hidden_task_card_presenter.h"
#include "island/store_watch.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

class ElidedLabel;
class FilledShape;

// Stands in the expanded island for the hidden demo task: says the task was
// only folded away, keeps its title, status and progress in view, and
// offers to collapse the island (`onCollapse`) or show the card again (the
// store's toggleVisibility). Main thread (GUI); the store outlives it.
class HiddenTaskCard final : public QWidget {
  Q_OBJECT

 public:
  HiddenTaskCard(state::AppState& store, std::function<void()> onCollapse, QWidget* parent = nullptr);
  const HiddenTaskCardModel& model() const { return model_; }
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  state::AppState& store_;
  HiddenTaskCardModel model_;
  ElidedLabel* taskTitle_;
  FilledShape* statusDot_;
  ElidedLabel* statusText_;
  QWidget* progress_;
  StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace velmoran::island
