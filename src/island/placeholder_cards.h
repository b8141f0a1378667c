#pragma once

#include <functional>
#include <vector>

#include <QtWidgets/QWidget>

#include "island/placeholder_card_presenter.h"
#include "island/store_watch.h"

class QHBoxLayout;

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

class IslandTextButton;
class WrappedLabel;

// The actions the root view hands the placeholder cards.
struct PlaceholderActions {
  std::function<void()> onCollapse;
  std::function<void()> onOpenSettings;
};

// The card shown while neither live nor demo mode is on: what the island
// waits for, with buttons to connect the tools not yet connected. The
// connect buttons call the store; the others run the root view's actions.
// Main thread (GUI); the store outlives it.
class WaitingForProviderCard final : public QWidget {
  Q_OBJECT

 public:
  WaitingForProviderCard(state::AppState& store, PlaceholderActions actions, QWidget* parent = nullptr);
  const WaitingCardModel& model() const { return model_; }
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  state::AppState& store_;
  PlaceholderActions actions_;
  WaitingCardModel model_;
  WrappedLabel* message_;
  QHBoxLayout* buttonRow_;
  std::vector<IslandTextButton*> buttons_;
  StoreWatch watch_{*this, [this] { refresh(); }};
};

// The card shown when there is nothing to show: no live session in live
// mode, or the demo task ignored. Main thread (GUI).
class EmptySessionsCard final : public QWidget {
  Q_OBJECT

 public:
  EmptySessionsCard(EmptyCardModel::Kind kind, PlaceholderActions actions, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Runs the action a placeholder button asks for.
void runPlaceholderAction(PlaceholderButton::Action action, const PlaceholderActions& actions,
                          state::AppState* store);

}  // namespace velmoran::island
