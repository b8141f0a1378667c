#pragma once

#include <array>
#include <functional>

#include <QtWidgets/QWidget>

#include "island/island_top_bar_presenter.h"
#include "island/store_watch.h"

class QAbstractButton;
class QLabel;

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

class ElidedLabel;
class ProviderClientIcon;

// The 44 px header of the expanded island: the application's mark and name
// with the count of active sessions, the Codex quota left in its five-hour
// and seven-day windows, and the settings button, which runs
// `onOpenSettings`. It reads the store and calls nothing on it. Main thread
// (GUI); the store outlives it.
class IslandTopBar final : public QWidget {
  Q_OBJECT

 public:
  IslandTopBar(const state::AppState& store, std::function<void()> onOpenSettings, QWidget* parent = nullptr);
  const IslandTopBarModel& model() const { return model_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  void refresh();

 private:
  const state::AppState& store_;
  IslandTopBarModel model_;
  QWidget* activePill_;
  QLabel* activeText_;
  ProviderClientIcon* quotaIcon_;
  std::array<ElidedLabel*, 2> chipWindows_;
  std::array<ElidedLabel*, 2> chipValues_;
  QWidget* chipDivider_;
  ElidedLabel* quotaOff_;
  StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace velmoran::island
