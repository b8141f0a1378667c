#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include "island/live_task_card_presenter.h"
#include "island/reduce_motion.h"
#include "island/store_watch.h"

class QMenu;
class QTimer;
class QVariantAnimation;

namespace velmoran::state {
class AppState;
class LiveSessions;
}

namespace velmoran::island {

class CardButton;
class CompactInteraction;
class ElidedLabel;
class PlainLabel;
class IconButton;
class ProviderClientIcon;
class SessionStatusRing;
class StatusLine;
class SymbolView;

// The card the expanded island shows for one agent session, or for the
// demo task when built without one: status ring, project, model and pin,
// title, status line, elapsed time and actions, then the pending question
// or approval, a Codex retry offer, the running sub-agents and tools. All
// it shows is read from the store on every refresh; it keeps only display
// state (hover, shake offset, the loaded work interval). Every action is
// one store operation on the card's target session: its own, else the
// store's selected one. Main thread (GUI); the store outlives it.
class LiveTaskCard final : public QWidget {
  Q_OBJECT

 public:
  LiveTaskCard(state::AppState& store, std::optional<ledger::AgentSession> session,
               std::function<void()> onCollapse, std::function<void()> onOpenSettings,
               bool previewActionsExpanded = false, QWidget* parent = nullptr);
  ~LiveTaskCard() override;

  void refresh();
  const LiveTaskCardModel& model() const { return model_; }
  double shakeOffset() const { return shakeOffset_; }
  // The failure shake is under way.
  bool isShaking() const;
  // The context menu as it would open now (owned by the caller).
  QMenu* makeContextMenu();
  QWidget* flexibleColumnsPopover() const { return popover_; }
  // How many times the card has redrawn from the store.
  int refreshes() const { return refreshes_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // What the card shows of its session, as the store holds it now.
  struct SessionInputs {
    std::optional<ledger::AgentSession> session;
    state::TaskCard task;
    std::optional<state::CodexRetryRecord> retryRecord;
    std::optional<std::string> recentPreview;
    friend bool operator==(const SessionInputs&, const SessionInputs&) = default;
  };
  SessionInputs sessionInputs() const;
  std::optional<ledger::AgentSession> targetSession() const;
  state::TaskCard displayTask() const;
  void buildHeader(QWidget* content);
  void updateSections(const std::optional<ledger::AgentSession>& target);
  // Puts `content` (may be none) in place of what `slot` held.
  static void replaceSlotContent(QWidget* slot, QWidget* content);
  void reloadWorkIntervalIfNeeded(const std::optional<ledger::AgentSession>& target);
  void animateCardFailure(std::optional<ledger::AgentSessionState> previous, ledger::AgentSessionState next);
  void setShakeOffset(double offset);
  void syncElapsedTimer();
  void showFlexibleColumnsPopover();
  void revealActionGroup();
  // Actions.
  void readAloud();
  void selectThen(void (state::LiveSessions::*operation)());
  void jump();
  void runFailureAction();

  state::AppState& store_;
  std::optional<ledger::AgentSession> session_;
  std::function<void()> onCollapse_;
  std::function<void()> onOpenSettings_;
  bool previewActionsExpanded_;
  LiveTaskCardModel model_;
  SessionInputs shownSession_;
  int refreshes_ = 0;

  // Display state.
  bool hovered_ = false;
  double shakeOffset_ = 0;
  bool didInitializeDisplayState_ = false;
  std::optional<ledger::AgentSessionState> shownState_;
  std::optional<ledger::WorkIntervalTiming> workInterval_;
  std::string workIntervalKey_;
  std::uint64_t workIntervalLoad_ = 0;
  bool loadingWorkInterval_ = false;
  bool popoverRequested_ = false;

  QWidget* content_ = nullptr;
  SessionStatusRing* ring_ = nullptr;
  ElidedLabel* project_ = nullptr;
  ElidedLabel* modelDot_ = nullptr;
  ElidedLabel* modelName_ = nullptr;
  SymbolView* pin_ = nullptr;
  ElidedLabel* title_ = nullptr;
  StatusLine* statusLine_ = nullptr;
  ProviderClientIcon* sourceIcon_ = nullptr;
  QWidget* actionGroup_ = nullptr;
  CardButton* readAloud_ = nullptr;
  IconButton* pinButton_ = nullptr;
  CardButton* columnsButton_ = nullptr;
  CardButton* ignoreButton_ = nullptr;
  IconButton* jumpButton_ = nullptr;
  PlainLabel* elapsed_ = nullptr;
  CardButton* failureButton_ = nullptr;
  QWidget* separator_ = nullptr;
  QWidget* sections_ = nullptr;
  CompactInteraction* interaction_ = nullptr;
  QWidget* retrySlot_ = nullptr;
  QWidget* stripsSlot_ = nullptr;
  std::string retryKey_;
  std::string stripsKey_ = "\x1f";  // matches no key: the first refresh builds the strips
  QWidget* popover_ = nullptr;
  QTimer* elapsedTimer_ = nullptr;
  QVariantAnimation* shake_ = nullptr;
  ReduceMotion::ObserverId motionObserver_ = 0;
  StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace velmoran::island
