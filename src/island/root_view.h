#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QtGui/QRegion>
#include <QtWidgets/QWidget>

#include "island/root_view_presenter.h"
#include "island/store_watch.h"
#include "platform/scheduler.h"
#include "state/island_view.h"

class QMenu;
class QScrollArea;

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

class CompactIsland;
class ReminderToast;

// The one view each island panel hosts: the collapsed pill, or the expanded
// island with its top bar, cards, reminder toast or notice banner and the
// demo controls sheet. It never touches a window: it asks the shell through
// its actions, reports the height its content wants and decides when the
// pill expands by itself (hover, a waiting demo task, a new reminder).
class RootView final : public QWidget {
  Q_OBJECT

 public:
  enum class Presentation { Compact, Expanded };
  struct Actions {
    std::function<void()> onExpand;
    std::function<void()> onCollapse;
    std::function<void()> onOpenSettings;
    std::function<void(double)> onExpandedHeightChange;
    std::function<void()> onDisplayRoutingChange;
    std::function<void()> onOpenWelcome;
  };

  // The view's timers (hover, notice, reminder) run on `scheduler`, which
  // must outlive the view.
  RootView(state::AppState& store, Scheduler& scheduler, Presentation presentation, Actions actions,
           QWidget* parent = nullptr);
  ~RootView() override;

  Presentation presentation() const { return presentation_; }
  const RootViewModel& model() const { return model_; }
  // The natural height of the expanded content, as last measured.
  double measuredContentHeight() const { return measuredContentHeight_; }
  bool hoverExpansionPending() const { return hoverTask_ != 0; }
  QWidget* overlay() const { return overlay_; }
  // What the toast or banner covers, in this view's coordinates (its
  // shadow left out); empty without one. The card list ends above it.
  QRect overlayRect() const;
  // What this form of the island shows of the approvals now, for a
  // shortcut press. Compact: the pill's approval. Expanded: the cards whose
  // title, request text and choices lie whole inside the visible area (the
  // list's viewport within the panel and its screen), each since the first
  // frame that drew it so where it lies now, and those whose choices show
  // without the rest; and the card clicked in. One that lies under the
  // covered area is reported covered, with no time. Sessions as
  // state::IslandView names them.
  state::IslandView islandView() const;
  // The part of this view that other programs' windows lie over now, in
  // its own coordinates; empty when none does. A card or the pill under it
  // is not seen, and once it is uncovered counts from the next frame that
  // draws it.
  void setCoveredArea(const QRegion& area);
  // Another program's window lay over `area` (its own coordinates) a
  // moment and has gone: a card or the pill under it counts from the next
  // frame that draws it.
  void forgetSeenUnder(const QRegion& area);
  // The card the user pressed a mouse button in since the island last
  // showed, by session as above, wherever it is scrolled to; it goes with
  // its card.
  std::optional<std::string> pickedCard() const;
  // How many times the cards were measured and laid out.
  int measurePasses() const { return measurePasses_; }
  QWidget* demoSheet() const { return demoSheet_; }
  // The most the expanded island may take on its screen: its width and
  // height stay within it whatever the settings ask. Unbounded until set.
  void setRoom(QSize room);
  // The island's width and height as laid out: the settings' (wide enough
  // for the demo controls while they show) within the room.
  double islandWidth() const;
  double islandHeight() const;
  QSize sizeHint() const override;
  // The menu of the island outside its cards (the pill, the header, an
  // empty list), as it would open now; owned by the caller.
  QMenu* makeContextMenu();

  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void buildExpanded();
  bool updateRows();
  QWidget* makeCard(std::size_t row);
  bool updateOverlay();
  void updateSheet();
  // Measures and lays out the cards: at once, or once at the event loop's
  // next turn for the changes that come in bursts.
  void measure();
  void queueMeasure();
  // Builds the cards of the rows the viewport and a margin around it can
  // show and lets the others go.
  bool buildVisibleRows(int span);
  // The toast's or banner's size without its shadow, the height it takes
  // at the island's bottom, and the island's height as shown.
  QSize overlayBody() const;
  double overlayRoom() const;
  double shownHeight() const;
  // The height the expanded island asks for: its content and overlay, or
  // the demo controls' sheet whole while it shows, within its height.
  double wantedHeight() const;
  void reportHeight();
  void scrollToTop();
  // Scrolls the answer controls of a card in view, shown since the last
  // pass, until they show whole (their lower end first when taller than
  // the list).
  void revealAnswerControls();
  // Where the card the island expanded for should be scrolled to (a
  // waiting session's reminder's, or, without one, the selected session's
  // as its status turned to waiting), while the reason lasts and the user
  // has not scrolled: its title, request and answer controls whole in view
  // (their lower end when taller than the list).
  std::optional<int> reminderScrollTarget();
  // What the island follows now: why (the reminder, or the status, and the
  // request), which card, and whether that request is answered.
  struct Follow {
    std::string reason;
    std::string key;
    bool answered = false;
  };
  std::optional<Follow> follow() const;
  // The row of the request waiting for the user that the pill names, if
  // its card is listed.
  std::optional<std::string> waitingRow() const;
  // The row of the card followed now, and the same while it lies in the
  // viewport.
  std::optional<std::string> followedKey() const;
  std::optional<std::string> followedInView() const;
  // Ends the following of what follow() names now.
  void endFollowing();
  // The interaction a row's card holds in the store; none without one.
  std::optional<state::CardInteraction> interactionOfRow(const std::string& key) const;
  void scrollTo(int value);
  // The visible area of the list, in this view's coordinates.
  QRect visibleArea() const;
  // A card's approval: its choices, and the card from its top (the title)
  // down to them, in this view's coordinates; none without one in view.
  struct ApprovalBoxes {
    QRect choices;
    QRect card;
  };
  std::optional<ApprovalBoxes> approvalBoxes(const QWidget& card) const;
  // Follows which cards' approvals show whole and uncovered: one that
  // comes into whole view, moves or is uncovered counts from the next frame
  // that paints it.
  void noteWholeApprovals();
  // A frame is about to paint `card` (row `key`): it starts its time where
  // it shows whole and uncovered for the first time, or at another place.
  void notePainted(const std::string& key, const QWidget& card);
  // Whether the card's approval `box` (this view's coordinates) lies under
  // another window.
  bool coveredBox(const QRect& box) const { return covered_.intersects(box); }
  // A mouse button went down at `at` (this view's coordinates).
  void notePress(QPoint at);
  // The session of a card's row key.
  static std::string sessionOfRow(const std::string& key);
  void placeOverlays();
  void restartNoticeTimer();
  void restartReminderTimer();
  void taskStatusChanged();
  void reminderChanged();
  void routingChanged();
  void islandSizeChanged();

  state::AppState& store_;
  Presentation presentation_;
  Actions actions_;
  RootViewModel model_;

  // Display state.
  double measuredContentHeight_ = RootViewPresenter::kInitialContentHeight;
  std::optional<double> lastReportedHeight_;
  std::optional<std::string> noticeKey_;
  std::optional<std::string> reminderKey_;
  state::TaskStatus lastTaskStatus_;
  std::string lastRouting_;
  std::string lastCalibrated_;
  double lastIslandWidth_ = 0;
  double lastIslandHeight_ = 0;
  std::optional<QSize> room_;
  std::string builtToastId_;

  // The card list is data: one row per card it could show, each with a
  // height measured from its card or, before it has one, estimated. Cards
  // exist only for the rows near the viewport, kept by the row's key.
  std::vector<std::string> rowKeys_;
  std::unordered_map<std::string, std::size_t> rowIndex_;
  std::vector<int> rowTops_;
  std::vector<int> rowHeights_;
  std::unordered_map<std::string, int> measuredHeights_;
  std::unordered_map<std::string, QWidget*> builtCards_;
  int estimatedRowHeight_ = 0;
  // The row at the viewport's top and how far into it the viewport starts.
  std::string anchorKey_;
  int anchorOffset_ = 0;
  // The anchor is the followed card's row (anchorKey_), not the top row.
  std::string anchoredFollow_;
  int measurePasses_ = 0;
  // Cards whose answer controls showed at a pass of this expansion; each is
  // scrolled to once, so the user's own scrolling is left alone after.
  std::unordered_set<std::string> answering_;
  // The row key of the card pressed in since the island showed, and the
  // request it showed waiting at the press (none: none waited).
  struct Pick {
    std::string key;
    std::optional<std::string> request;
  };
  std::optional<Pick> picked_;
  // Cards whose approval showed whole and uncovered, by row key: where the
  // card lay on the screen, and the instant of the first frame that painted
  // it so there (none until then). A card laid out in part or elsewhere a
  // moment keeps its time while no frame draws it so and it comes back
  // where it was; a frame that draws it elsewhere ends it.
  struct Seen {
    QPoint at;
    std::optional<std::chrono::milliseconds> since;
  };
  std::unordered_map<std::string, Seen> wholeSince_;
  // What other programs' windows cover of this view.
  QRegion covered_;
  bool pillCovered_ = false;
  // The reminder, or the waiting task, whose card is kept in view, until
  // the user scrolls.
  std::string followedReminder_;
  // Without a reminder: the card of the session whose status turned to
  // waiting while this view showed or was about to; empty when none.
  std::string followedTask_;
  bool reminderReleased_ = false;
  bool ownScroll_ = false;
  bool measuring_ = false;
  bool measureQueued_ = false;

  CompactIsland* pill_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* column_ = nullptr;
  QWidget* topBar_ = nullptr;
  QWidget* overlay_ = nullptr;
  QWidget* demoSheet_ = nullptr;

  // One task per timer, cancelled and replaced whenever its key changes;
  // 0 when none is pending.
  void replaceTask(Scheduler::TaskId& slot, double delaySeconds, std::function<void()> action);
  void cancelTask(Scheduler::TaskId& slot);
  Scheduler& scheduler_;
  Scheduler::TaskId hoverTask_ = 0;
  Scheduler::TaskId noticeTask_ = 0;
  Scheduler::TaskId reminderTask_ = 0;
  // Tells a task posted before the view went that it is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace velmoran::island
