#pragma once

#include <functional>
#include <optional>

#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>

#include "island/compact_island_presenter.h"
#include "island/store_watch.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

class CompanionBrandIcon;
class ElidedLabel;
class SessionStatusRing;

// The collapsed island: a 34 px pill under the top edge of the screen that
// sums up the session that matters most in a title and a subtitle, with its
// status ring and an accent dot. The whole pill is one button: a click runs
// `onExpand`. It redraws from the store on every change of what it reads and
// keeps nothing of its own. Main thread (GUI); the store outlives it.
class CompactIsland final : public QAbstractButton {
  Q_OBJECT

 public:
  CompactIsland(const state::AppState& store, std::function<void()> onExpand, QWidget* parent = nullptr);
  const CompactIslandModel& model() const { return model_; }
  // The pill's outline in a view `width` wide: square at the top edge of
  // the screen, rounded below.
  static QPainterPath outline(double width);
  QSize sizeHint() const override;

  // Asks the presenter again; the store's change signals call it.
  void refresh();
  // The approval the pill names on screen now, and since when (the
  // store's clock, continuous time) it has: from the first frame that drew
  // it since it showed; no time when it has not been drawn yet. None
  // while the pill is hidden or names none.
  std::optional<state::ShownApproval> shownApproval() const;
  // The window stopped showing (unmapped, or covered): what the pill names
  // counts from its next frame.
  void forgetDrawn() { namedDrawn_ = false; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void layoutChildren();

  const state::AppState& store_;
  CompactIslandModel model_;
  SessionStatusRing* ring_;
  CompanionBrandIcon* brand_;
  ElidedLabel* title_;
  ElidedLabel* subtitle_;
  // The approval named as last presented, and when it was first drawn.
  std::optional<state::ShownApproval> named_;
  bool namedDrawn_ = false;
  StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace velmoran::island
