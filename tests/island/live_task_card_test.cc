// The task card, its interaction card and the status ring rendered
// offscreen against a real store: clicks reach the store's operations and
// the application's recorded callbacks.
#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QTextDocument>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

#include "island/card_button.h"
#include "island/compact_interaction.h"
#include "island/elided_label.h"
#include "island/island_buttons.h"
#include "island/island_menu.h"
#include "island/island_painter.h"
#include "island/island_test_support.h"
#include "island/live_task_card.h"
#include "island/reduce_motion.h"
#include "state/companion_preferences.h"
#include "island/session_status_ring.h"
#include "island/spinning_status_arc.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/manual_scheduler.h"

namespace velmoran::island {
namespace {

using island_test_support::child;
using island_test_support::render;
using island_test_support::save;
using island_test_support::settle;
using ledger::AgentSessionState;
using state::testing::eventFor;
using state::testing::RecordingResolver;
using state::testing::sessionFor;

// Searches the whole subtree and passes over hidden widgets of the same name. Visibility is judged
// relative to the parent, so the parent itself need not be on screen. A miss is recorded as a
// failure but does not stop the test; the caller gets null and has to check it before use.
template <typename T>
T* visibleChild(QWidget& parent, const char* name) {
  for (T* found : parent.findChildren<T*>(QString::fromUtf8(name))) {
    if (found->isVisibleTo(&parent)) return found;
  }
  ADD_FAILURE() << "no visible " << name;
  return nullptr;
}

// Each test gets its own store, driven by a manual clock, and a resolver that records what the
// store asks of the application. A card under test is created in the test body, so it is gone
// before the store it refers to.
class LiveTaskCardTest : public ::testing::Test {
 protected:
  LiveTaskCardTest() {
    // The motion switch is shared by the whole process, so it is set here rather than assumed, and
    // set back in the destructor. Otherwise a test that turns it on would change how the next one
    // animates.
    ReduceMotion::set(false);
    resolver.install(store);
    // Jumps are recorded as full ids such as workbuddy:f, provider included, so a test can tell
    // whose card asked.
    resolver.host.onJumpToSession = [this](const ledger::AgentSession& session) { jumps.push_back(session.id()); };
  }
  ~LiveTaskCardTest() override { ReduceMotion::set(false); }

  // Fits the widget's height to its current content and saves it at both pixel ratios. The order
  // matters: before the pending relayout has run, the size hint could still describe the old
  // content.
  void renderBoth(QWidget& widget, const std::string& name) {
    settle();  // the relayout a refresh asked for
    widget.resize(widget.width(), widget.sizeHint().height());
    save(render(widget, 1), name + "@1x");
    save(render(widget, 2), name + "@2x");
  }
  // Makes a card for the given session, or the demo card when there is none, at a fixed width of
  // 640 and the height it asks for. It is not shown yet; the caller owns it and calls show() when
  // the test needs that.
  std::unique_ptr<LiveTaskCard> card(std::optional<ledger::AgentSession> session) {
    auto made = std::make_unique<LiveTaskCard>(store, std::move(session), [] {}, [] {});
    made->resize(640, made->sizeHint().height());
    return made;
  }

  // Time stands still unless a test advances it. The scheduler and the defaults come before the
  // store because the store is constructed from both, and members are built in the order of
  // declaration.
  testing::ManualScheduler scheduler{Instant::fromMillis(1'740'816'930'250)};
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  RecordingResolver resolver;
  std::vector<std::string> jumps;
};

TEST_F(LiveTaskCardTest, AllowAndDenyReachTheApprovalCallbackOfTheCardsOwnSession) {
  const auto approving = sessionFor("codex", "a", AgentSessionState::WaitingApproval);
  const auto other = sessionFor("codex", "b", AgentSessionState::WaitingApproval);
  // The sessions are restored first so that the two requests find sessions to attach to. Both are
  // for Bash and differ in their ids, r1 and r2, which is how the recorded call shows whose
  // request was answered.
  store.live().restore({approving, other});
  store.live().observeEvent(eventFor("codex", "a", ledger::AgentEventType::ApprovalRequested,
                                  {{"request_id", "r1"}, {"tool_name", "Bash"}}));
  store.live().observeEvent(eventFor("codex", "b", ledger::AgentEventType::ApprovalRequested,
                                  {{"request_id", "r2"}, {"tool_name", "Bash"}}));
  // The selection points at the other session for the whole test. If the card acted on the
  // selected session instead of its own, the answers below would land on codex:b.
  store.live().select("codex:b");  // another card is selected
  auto view = card(approving);
  view->show();
  settle();
  renderBoth(*view, "task-card-approval");

  auto* interaction = child<CompactInteraction>(*view, "compactInteraction");
  ASSERT_TRUE(interaction->isVisibleTo(view.get()));
  const auto options = interaction->findChildren<CardButton*>(QStringLiteral("flatOption"));
  ASSERT_EQ(options.size(), 2);
  auto* submit = visibleChild<CardButton>(*view, "submitButton");
  ASSERT_NE(submit, nullptr);
  EXPECT_FALSE(submit->isEnabled()) << "nothing chosen yet";

  QTest::mouseClick(options[1], Qt::LeftButton);  // 拒绝一次
  settle();
  // The choice is stored under the card's session id before anything is sent, so picking an option
  // and submitting it are two separate steps.
  EXPECT_EQ(store.interactions().live().get().at("codex:a").selectedOption, "拒绝一次");
  // Looked up again rather than reused, so the test does not rely on the button surviving the
  // refresh that the choice caused.
  submit = visibleChild<CardButton>(*view, "submitButton");
  ASSERT_TRUE(submit->isEnabled());
  QTest::mouseClick(submit, Qt::LeftButton);
  // Runs the work that is due now without moving the clock. The resolver's calls are checked after
  // this, since the answer passes through the scheduler.
  scheduler.advance(0);
  settle();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].sessionID, "codex:a");
  EXPECT_EQ(resolver.calls[0].requestID, "r1");
  // The second option denies, so the callback gets an explicit false. The other card picks the
  // first option further down and gets true.
  EXPECT_EQ(resolver.calls[0].allowOnce, false);
  renderBoth(*view, "task-card-approval-submitted");
  EXPECT_EQ(child<ElidedLabel>(*view, "deliveryLabel")->text(), QStringLiteral("已提交，等待确认"));

  // The other card allows its own request.
  auto second = card(other);
  second->show();
  settle();
  const auto allow = second->findChild<CompactInteraction*>()->findChildren<CardButton*>(QStringLiteral("flatOption"));
  QTest::mouseClick(allow[0], Qt::LeftButton);
  settle();
  QTest::mouseClick(visibleChild<CardButton>(*second, "submitButton"), Qt::LeftButton);
  scheduler.advance(0);
  settle();
  ASSERT_EQ(resolver.calls.size(), 2u);
  EXPECT_EQ(resolver.calls[1].sessionID, "codex:b");
  EXPECT_EQ(resolver.calls[1].allowOnce, true);
}

TEST_F(LiveTaskCardTest, DemoQuestionTakesATypedAnswerAndEnterSubmitsOnlyWhenAsked) {
  // The scenario has to be chosen before it is started, because starting is what fills the demo
  // task with its question, agents and tools.
  store.demo().setSelectedScenario(state::SimulationScenario::Question);
  store.demo().startScenario();
  auto view = card(std::nullopt);
  view->show();
  settle();
  auto* field = visibleChild<AnswerField>(*view, "freeTextField");
  ASSERT_NE(field, nullptr);
  field->setFocus();
  field->insertPlainText(QStringLiteral("用异步接口"));  // as an input method commits it
  settle();
  // The demo card has no session id, so its draft is kept under the empty key. This also shows
  // that typing reaches the store without a submit.
  EXPECT_EQ(store.interactions().draft(std::nullopt), "用异步接口");
  renderBoth(*view, "task-card-demo-question");
  // The sections may have different parents, so their positions are mapped into the card's
  // coordinates before they are compared. The expected order from top to bottom is interaction,
  // agents, tools.
  const auto top = [&](const char* name) { return child<QWidget>(*view, name)->mapTo(view.get(), QPoint()).y(); };
  EXPECT_LT(top("compactInteraction"), top("agentStrip"));
  EXPECT_LT(top("agentStrip"), top("toolStrip"));

  // The draft is valid at this point, so the unchanged delivery is due to the preference and not
  // to an empty answer.
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(store.task()->interaction->delivery, state::DeliveryState::Idle) << "Enter is off by default";
  // Changed while the card is on screen: the new setting has to reach the shown field without the
  // card being built again. The field is then looked up afresh in case the refresh replaced it.
  store.preferences().settings().enterSubmitsAnswer.set(true);
  settle();
  QTest::keyClick(visibleChild<AnswerField>(*view, "freeTextField"), Qt::Key_Return);
  settle();
  EXPECT_EQ(store.task()->interaction->delivery, state::DeliveryState::Submitted);
}

TEST_F(LiveTaskCardTest, JumpAndFailureButtonsOpenTheCardsOwnSession) {
  auto failed = sessionFor("workbuddy", "f", AgentSessionState::Failed);
  auto working = sessionFor("codex", "w", AgentSessionState::Working);
  store.live().restore({working, failed});
  // Selects the session that has not failed, so both buttons below must use the card's own session
  // to record workbuddy:f.
  store.live().select("codex:w");
  auto view = card(failed);
  view->show();
  settle();
  renderBoth(*view, "task-card-failed");
  auto* failure = visibleChild<CardButton>(*view, "failureButton");
  ASSERT_NE(failure, nullptr);
  // No retry is on offer for this session, so the failure button opens the tool. It then does the
  // same as the jump button, which is why one id is expected twice.
  EXPECT_EQ(failure->text(), QStringLiteral("打开"));
  QTest::mouseClick(failure, Qt::LeftButton);
  QTest::mouseClick(child<IconButton>(*view, "jumpButton"), Qt::LeftButton);
  EXPECT_EQ(jumps, (std::vector<std::string>{"workbuddy:f", "workbuddy:f"}));
  EXPECT_EQ(child<IconButton>(*view, "jumpButton")->toolTip(), QStringLiteral("打开WorkBuddy"));

  // The context menu hides this card's session, whichever one is selected.
  store.live().select("codex:w");
  // The menu is handed over to the caller, who has to delete it; the smart pointer does that here.
  std::unique_ptr<QMenu> menu(view->makeContextMenu());
  ASSERT_EQ(menu->actions().first()->text(), QStringLiteral("隐藏任务"));
  menu->actions().first()->trigger();
  // Hiding marks the session and leaves it in the list. Should it be missing from the list, the
  // flag stays false and the test fails.
  bool hidden = false;
  for (const auto& live : store.live().sessions().get()) {
    if (live.id() == "workbuddy:f") hidden = live.isHidden;
  }
  EXPECT_TRUE(hidden);
}

// What a tooltip shows: Qt reads one that looks like markup as markup.
std::string shownToolTip(const QString& tip) {
  QTextDocument document;
  // Follows the same guess a Qt tooltip makes about its text, so the result is what a user would
  // read. Escaped markup comes back as typed, while unescaped tags would be swallowed by the HTML
  // reading.
  if (Qt::mightBeRichText(tip)) {
    document.setHtml(tip);
  } else {
    document.setPlainText(tip);
  }
  return document.toPlainText().toStdString();
}

TEST_F(LiveTaskCardTest, TooltipsShowOutsideTextAsTyped) {
  // Holds complete tags, a bare ampersand and an unclosed tag. Put into the tooltip unescaped, the
  // h1 and font tags would vanish from the shown text and the comparison below would fail.
  const std::string model = "<h1><font color=red>gpt-5</font></h1> & <b>";
  auto session = sessionFor("codex", "m", AgentSessionState::Working);
  session.modelName = model;
  store.live().restore({session});
  // Starts from the store's current preferences, changes two and applies the whole set, so the
  // others keep their values. With the model switch off the tooltip would end after the source.
  auto preferences = state::CompanionPreferences::capture(store);
  preferences.showModel = true;
  preferences.showTaskSource = true;
  preferences.apply(store);
  auto view = card(session);
  view->show();
  settle();
  EXPECT_EQ(shownToolTip(child<QWidget>(*view, "cardSourceIcon")->toolTip()), "Codex · " + model);
  // Plain texts stay as they are.
  EXPECT_EQ(child<IconButton>(*view, "jumpButton")->toolTip(), QStringLiteral("打开Codex"));
}

TEST_F(LiveTaskCardTest, TheContextMenuIsDarkAndRoundedWithQuitInTheFailureColour) {
  auto session = sessionFor("codex", "a", AgentSessionState::Working);
  store.live().restore({session});
  auto view = card(session);
  std::unique_ptr<QMenu> menu(view->makeContextMenu());
  EXPECT_NE(qobject_cast<IslandMenu*>(menu.get()), nullptr);
  EXPECT_EQ(menu->font().pointSizeF(), IslandPainter::font(menu->font(), 13, QFont::Medium).pointSizeF());
  // The menu is never shown, so its style has to be applied by hand before the size hint is taken;
  // showing it would normally do that.
  menu->ensurePolished();
  menu->resize(menu->sizeHint());
  // On white, so a default light menu would show as one.
  QImage image(menu->size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::white);
  // Draws the children but leaves out the window background flag, so what the menu does not paint
  // itself stays white. The corner check below relies on this.
  menu->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  save(image, "card-context-menu@2x");
  // The image has two device pixels for each logical one, and pixelColor() counts device pixels,
  // hence the doubling.
  const auto at = [&](const QPoint& point) { return image.pixelColor(point * 2); };
  EXPECT_EQ(at(QPoint(0, 0)), QColor(Qt::white)) << "rounded corners";

  // Counts the pixels in a row of the menu whose red clearly exceeds green and blue. The failure
  // colour #FB7185 passes with margins of 138 and 118, while a grey has equal parts and cannot
  // pass.
  const auto reddish = [&](QAction* action) {
    const QRect row = menu->actionGeometry(action);
    int count = 0;
    for (int y = row.top(); y <= row.bottom(); ++y) {
      for (int x = row.left(); x <= row.right(); ++x) {
        const QColor c = at(QPoint(x, y));
        if (c.red() > c.green() + 60 && c.red() > c.blue() + 30) ++count;
      }
    }
    return count;
  };
  QAction* quit = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    const QRect row = menu->actionGeometry(action);
    // Sampled near the right edge at half height, a spot meant to show the row's background rather
    // than its text.
    EXPECT_LT(at(QPoint(row.right() - 4, row.center().y())).lightness(), 50) << action->text().toStdString();
    if (action->objectName() == QLatin1String("quitAction")) {
      quit = action;
    } else {
      // Other entries must have no reddish pixel at all, so the count for the quit entry cannot
      // come from a colour the whole menu shares.
      EXPECT_EQ(reddish(action), 0) << action->text().toStdString();
    }
  }
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->text(), QStringLiteral("退出Velmoran"));
  // A threshold instead of an exact count, because the number of coloured pixels depends on the
  // font and its smoothing.
  EXPECT_GT(reddish(quit), 10);
}

TEST_F(LiveTaskCardTest, HoverShowsTheActionGroupAndIgnoreActsOnTheCard) {
  auto a = sessionFor("codex", "a", AgentSessionState::Working);
  auto b = sessionFor("codex", "b", AgentSessionState::Working);
  store.live().restore({a, b});
  // Selects the first session while the card belongs to the second, so ignoring must act on the
  // card's session and not on the selection.
  store.live().select("codex:a");
  auto view = card(b);
  view->show();
  settle();
  EXPECT_FALSE(child<QWidget>(*view, "cardActionGroup")->isVisibleTo(view.get()));
  EXPECT_TRUE(child<QWidget>(*view, "cardSourceIcon")->isVisibleTo(view.get()));
  // Sent to the card directly, so the test does not depend on where the real pointer is. The same
  // event object is sent again later, after the card has been left.
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QApplication::sendEvent(view.get(), &enter);
  settle();
  EXPECT_NE(child<QWidget>(*view, "cardActionGroup")->graphicsEffect(), nullptr) << "fading in";
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view.get(), &leave);
  settle();
  EXPECT_FALSE(child<QWidget>(*view, "cardActionGroup")->isVisibleTo(view.get()));
  // Set before the second hover so that the group appears without a fade. The render below would
  // otherwise catch it half transparent, and the picture would depend on timing.
  ReduceMotion::set(true);  // shown at once, as rendered below
  QApplication::sendEvent(view.get(), &enter);
  settle();
  EXPECT_EQ(child<QWidget>(*view, "cardActionGroup")->graphicsEffect(), nullptr);
  EXPECT_TRUE(child<QWidget>(*view, "cardActionGroup")->isVisibleTo(view.get()));
  EXPECT_FALSE(child<QWidget>(*view, "cardSourceIcon")->isVisibleTo(view.get()));
  EXPECT_TRUE(child<QWidget>(*view, "readAloudButton")->isVisibleTo(view.get()));
  renderBoth(*view, "task-card-hovered");
  QTest::mouseClick(child<CardButton>(*view, "ignoreButton"), Qt::LeftButton);
  settle();
  // Ignoring takes the session out of the root sessions, the list this loop goes through.
  for (const auto& root : store.live().rootSessions()) EXPECT_NE(root.id(), "codex:b");
}

TEST_F(LiveTaskCardTest, TheArcSpinsOnlyWhileItsCardIsShownAndMotionIsOn) {
  auto working = sessionFor("codex", "w", AgentSessionState::Working);
  store.live().restore({working});
  auto view = card(working);
  auto* ring = child<SessionStatusRing>(*view, "cardRing");
  // The card exists and its session is working, but a ring does not spin before it is shown.
  // Without that rule hidden cards would keep the shared clock running.
  EXPECT_FALSE(ring->isSpinning()) << "not shown yet";
  view->show();
  settle();
  EXPECT_TRUE(ring->isSpinning());
  EXPECT_TRUE(SpinningArcClock::shared().isRunning());
  view->hide();
  // Checked without settling: hiding has to stop the ring and the clock at once, not on the next
  // pass of the event loop.
  EXPECT_FALSE(ring->isSpinning());
  EXPECT_FALSE(SpinningArcClock::shared().isRunning());
  view->show();
  EXPECT_TRUE(ring->isSpinning());
  // The switch has to reach rings that are already shown, in both directions, without the card
  // being refreshed or shown again.
  ReduceMotion::set(true);
  EXPECT_FALSE(ring->isSpinning());
  EXPECT_FALSE(SpinningArcClock::shared().isRunning());
  ReduceMotion::set(false);
  EXPECT_TRUE(ring->isSpinning());
  // The card is destroyed while its ring spins. The ring has to leave the shared clock on its way
  // out, which then stops because nothing needs it any more.
  view.reset();
  EXPECT_FALSE(SpinningArcClock::shared().isRunning());
}

TEST_F(LiveTaskCardTest, AFreshFailureShakesOnceUnlessMotionIsReduced) {
  auto session = sessionFor("codex", "s", AgentSessionState::Working);
  // The card first sees the session at work, so the later change to Failed is a transition and not
  // merely the state it began with.
  store.live().restore({session});
  auto view = card(session);
  view->show();
  settle();
  session.state = AgentSessionState::Failed;
  store.live().restore({session});
  settle();
  EXPECT_TRUE(view->isShaking());
  // A refresh in the same failed state does not start it again.
  view->refresh();
  session.state = AgentSessionState::Failed;
  store.live().restore({session});
  settle();
  EXPECT_TRUE(view->isShaking());

  // From here on the session goes back to Working first, since Failed after Failed would not shake
  // in any case and the check would prove nothing about reduced motion.
  ReduceMotion::set(true);
  session.state = AgentSessionState::Working;
  store.live().restore({session});
  settle();
  session.state = AgentSessionState::Failed;
  store.live().restore({session});
  settle();
  EXPECT_FALSE(view->isShaking());
  // The offset has to be zero as well, or the card would stay drawn to one side although no
  // animation runs.
  EXPECT_EQ(view->shakeOffset(), 0);
}

TEST_F(LiveTaskCardTest, RingsRenderForEveryStateAndShareArcImages) {
  QWidget row;
  row.resize(6 * 50, 50);
  const AgentSessionState states[] = {AgentSessionState::Detected,        AgentSessionState::Working,
                                      AgentSessionState::WaitingApproval, AgentSessionState::Completed,
                                      AgentSessionState::Failed,          AgentSessionState::Closed};
  int x = 2;
  for (const AgentSessionState state : states) {
    // The row is the parent and deletes the rings. At 38 wide and 50 apart they do not overlap in
    // the saved picture.
    auto* ring = new SessionStatusRing("codex", state, 38, &row);
    ring->move(x, 3);
    x += 50;
  }
  ReduceMotion::set(true);  // the resting look: badges at full size, arc at its start
  save(render(row, 1), "status-rings@1x");
  save(render(row, 2), "status-rings@2x");
  EXPECT_EQ(SpinningStatusArc::cacheKey("#0A84FF", 38), "#0A84FF:76");
  // The key is the size doubled and rounded to the nearest pixel: 38.2 gives 76.4 and shares the
  // image of 38, while 38.3 gives 76.6 and needs one of 77. Tiny differences in layout thus do not
  // fill the cache.
  EXPECT_EQ(SpinningStatusArc::cacheKey("#0A84FF", 38.2), "#0A84FF:76");
  EXPECT_EQ(SpinningStatusArc::cacheKey("#0A84FF", 38.3), "#0A84FF:77");
  // The cache outlives a single test and the rings above may have filled it already, so the check
  // is on growth: two requests with one key may add one image at most.
  const int before = SpinningStatusArc::cachedImageCount();
  SpinningStatusArc::image("#0A84FF", 38);
  SpinningStatusArc::image("#0A84FF", 38.2);
  EXPECT_LE(SpinningStatusArc::cachedImageCount(), before + 1);
  // Doubling 5 would give 10 pixels, yet the image is 32 wide, so very small sizes are held at a
  // lower bound.
  EXPECT_EQ(SpinningStatusArc::image("#0A84FF", 5).width(), 32);
}

}  // namespace
}  // namespace velmoran::island

namespace velmoran::island {
namespace {

class TaskCardActionsTest : public LiveTaskCardTest {};

TEST_F(TaskCardActionsTest, RetryStripQueuesAndIgnoresThroughTheStore) {
  auto failed = sessionFor("codex", "t1", AgentSessionState::Failed);
  store.live().restore({failed});
  // A failed turn reported as serverOverloaded is what makes the store offer a retry. The
  // session's Failed state alone gives 打开 on the failure button, as at the end of this test.
  store.retryQueue().observeTurnSnapshots({{"t1", "turn-1", "failed", "serverOverloaded"}});
  std::vector<std::string> requested;
  resolver.host.onRequestCodexRetry = [&](const std::string& id) { requested.push_back(id); };
  auto view = card(failed);
  view->show();
  settle();
  renderBoth(*view, "task-card-retry");
  EXPECT_EQ(visibleChild<CardButton>(*view, "failureButton")->text(), QStringLiteral("重试"));
  QTest::mouseClick(visibleChild<IslandPrimaryButton>(*view, "retryButton"), Qt::LeftButton);
  settle();
  // The callback gets the bare id t1, without the codex prefix that the store's session ids carry.
  // The retry records are keyed the same way.
  EXPECT_EQ(requested, std::vector<std::string>{"t1"});
  EXPECT_EQ(store.retryQueue().records().get().at("t1").state, state::CodexRetryQueueState::Queued);
  settle();
  EXPECT_EQ(view->findChildren<IslandPrimaryButton*>(QStringLiteral("retryButton")).size(), 0)
      << "a queued offer has no retry button";
  // A queued retry can still be ignored. Dropping the offer closes the strip and turns the failure
  // button back to opening the tool, though the session remains failed.
  QTest::mouseClick(visibleChild<CardButton>(*view, "retryIgnoreButton"), Qt::LeftButton);
  settle();
  settle();
  EXPECT_FALSE(view->model().showsRetryStrip);
  EXPECT_EQ(visibleChild<CardButton>(*view, "failureButton")->text(), QStringLiteral("打开"));
}

TEST_F(TaskCardActionsTest, ReadAloudSelectsTheSessionThenAsksTheApplication) {
  auto a = sessionFor("codex", "a", AgentSessionState::Working);
  auto b = sessionFor("codex", "b", AgentSessionState::Working);
  store.live().restore({a, b});
  store.live().select("codex:a");
  std::vector<std::string> reads;
  resolver.host.onReadLatestCodexReply = [&](const ledger::AgentSession& session) { reads.push_back(session.id()); };
  // Built directly because the card() helper cannot pass the last argument. It starts with the
  // actions expanded, which makes the read button available without simulating a hover.
  LiveTaskCard view(store, b, [] {}, [] {}, /*previewActionsExpanded=*/true);
  view.resize(640, view.sizeHint().height());
  view.show();
  settle();
  QTest::mouseClick(child<CardButton>(view, "readAloudButton"), Qt::LeftButton);
  EXPECT_EQ(reads, std::vector<std::string>{"codex:b"});
  // The selection has moved from the first session to the one that is read, so the card does not
  // leave the store pointing at another session.
  EXPECT_EQ(store.live().selectedID().get(), "codex:b");
}

TEST_F(TaskCardActionsTest, ColumnsPopoverBindsTheSwitchesAndClearsTheFlagWhenClosed) {
  auto view = card(std::nullopt);
  view->show();
  settle();
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  // The columns button belongs to the actions that appear on hover, so the card has to be entered
  // before the click.
  QApplication::sendEvent(view.get(), &enter);
  settle();
  QTest::mouseClick(child<CardButton>(*view, "flexibleColumnsButton"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(store.isFlexibleColumnsMenuPresented().get());
  QWidget* popover = view->flexibleColumnsPopover();
  ASSERT_NE(popover, nullptr);
  EXPECT_TRUE(popover->isVisible());
  const auto switches = popover->findChildren<QCheckBox*>(QStringLiteral("flexibleColumnSwitch"));
  ASSERT_EQ(switches.size(), 3);
  // Clear outside its rounded corners, dark inside, its switches dark too.
  for (const int ratio : {1, 2}) {
    QImage image(popover->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    popover->render(&image);
    save(image, "flexible-columns-popover@" + std::to_string(ratio) + "x");
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "a clear corner at " << ratio;
    EXPECT_EQ(image.pixelColor(image.width() - 1, image.height() - 1).alpha(), 0);
    // Taken in the middle, four logical pixels below the top edge, and scaled by the ratio so that
    // both images are sampled at the same place.
    EXPECT_LT(image.pixelColor(image.width() / 2, 4 * ratio).lightness(), 60) << "the dark body";
  }
  EXPECT_LT(switches[0]->palette().color(QPalette::Base).lightness(), 80) << "a dark box to tick";
  // The third switch is the one for tools. Its click reaches the stored preference right away,
  // before settling; the card's model is checked after the refresh.
  switches[2]->click();
  EXPECT_FALSE(store.preferences().settings().showFlexibleTools.get());
  settle();
  EXPECT_TRUE(view->model().runningTools.empty());
  // Hidden directly instead of through its button, as when it closes for some other reason. The
  // store's flag has to follow, or it would go on saying that the popover is open.
  popover->hide();
  EXPECT_FALSE(store.isFlexibleColumnsMenuPresented().get());
}

}  // namespace
}  // namespace velmoran::island

namespace velmoran::island {
namespace {

TEST(SessionStatusRingTest, ThePillsSmallRingTurnsInFewerFramesYetVisiblyTurns) {
  // The limit lies at 30: a ring of 29.5 still gets 6 frames a second and one of 30 gets the full
  // 30.
  const struct {
    double size;
    int framesPerSecond;
  } cases[] = {{24, 6}, {29.5, 6}, {30, 30}, {38, 30}};
  for (const auto& c : cases) EXPECT_EQ(SpinningStatusArc::framesPerSecond(c.size), c.framesPerSecond) << c.size;
  // The pill's ring: a new frame every 167 ms, 48 degrees on; two turns
  // take fifteen frames.
  EXPECT_EQ(SpinningStatusArc::frameAt(166, 24), 0);
  EXPECT_EQ(SpinningStatusArc::frameAt(167, 24), 1);
  // At 6 frames a second 48 degrees make 288 degrees a second. The larger ring turns 9.6 degrees
  // at 30 frames, which is 288 as well, so both sizes turn at one speed and differ only in
  // smoothness.
  EXPECT_NEAR(SpinningStatusArc::frameDegrees(1, 24), 48, 1e-9);
  EXPECT_NEAR(SpinningStatusArc::frameDegrees(15, 24), 0, 1e-9);
  EXPECT_NEAR(SpinningStatusArc::frameDegrees(1, 38), 9.6, 1e-9);

  // On the clock's own timer the shown ring is painted again at its next
  // frame, turned on.
  ReduceMotion::set(false);
  SessionStatusRing ring("codex", AgentSessionState::Working, 24);
  ring.show();
  ASSERT_TRUE(ring.isSpinning());
  const QImage first = render(ring, 2);
  const double degrees = ring.arcDegrees();
  // Waits in real time, up to five seconds, because the ring's clock does not run on the manual
  // scheduler of the card tests.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ring.arcDegrees() != degrees; }, 5000));
  const QImage next = render(ring, 2);
  save(first, "pill-ring-frame-a@2x");
  save(next, "pill-ring-frame-b@2x");
  EXPECT_NE(first, next);
}

TEST(SessionStatusRingTest, BadgePopsAndWaitingBreathesOnceUnlessMotionIsReduced) {
  ReduceMotion::set(false);
  SessionStatusRing done("codex", AgentSessionState::Completed, 38);
  done.show();
  // Read straight after show(), before the event loop can advance the animation, so the exact
  // starting value can be expected.
  EXPECT_DOUBLE_EQ(done.badgeScale(), 0.6) << "the pop starts small";
  done.hide();
  done.show();
  EXPECT_DOUBLE_EQ(done.badgeScale(), 0.6) << "a re-shown ring does not pop again";

  SessionStatusRing waiting("workbuddy", AgentSessionState::Working, 38);
  waiting.show();
  // The breath is started by a change of state on a ring that is already shown, so the ring begins
  // as working and is then switched over.
  waiting.setSession("workbuddy", AgentSessionState::WaitingQuestion);
  EXPECT_DOUBLE_EQ(waiting.breatheOpacity(), 0.45) << "the breath starts dim";
  EXPECT_EQ(waiting.accessibleName(), QStringLiteral("WorkBuddy，等待处理"));

  ReduceMotion::set(true);
  SessionStatusRing still("codex", AgentSessionState::Failed, 38);
  still.show();
  EXPECT_DOUBLE_EQ(still.badgeScale(), 1.0);
  EXPECT_DOUBLE_EQ(done.badgeScale(), 1.0) << "switching motion off brings a pop to rest";
  // These tests use no fixture that would restore the shared switch, so it has to be turned back
  // by hand.
  ReduceMotion::set(false);
}

}  // namespace
}  // namespace velmoran::island

namespace velmoran::island {
namespace {

class CodexQuestionCardTest : public LiveTaskCardTest {};

TEST_F(CodexQuestionCardTest, StructuredAnswersTravelToTheQuestionCallback) {
  const auto asking = sessionFor("codex", "q", AgentSessionState::WaitingQuestion);
  store.live().restore({asking});
  // The event and the structured question both carry the request id d1, and the recorded answer is
  // expected under that id.
  store.live().observeEvent(eventFor("codex", "q", ledger::AgentEventType::QuestionRequested, {{"request_id", "d1"}}));
  // The flags after the options mean several choices, a free field and a secret. The first
  // question allows both of its options to be ticked; the second allows one, or a typed answer
  // instead.
  store.interactions().receiveCodexDesktopQuestion(
      {"q",
       "d1",
       {{"scope", "范围", "这次要覆盖哪些模块？选项较长时整行换行显示，不会被截断成省略号。",
         {"登录与会话管理模块，包括刷新令牌的边界情况", "结算"}, true, false, false},
        {"how", "方式", "用哪种方式？", {"重写", "小改"}, false, true, false}}});
  auto view = card(asking);
  view->resize(520, view->sizeHint().height());
  view->show();
  settle();
  // The options of both questions come back in one list, two for each, so the first two belong to
  // the first question.
  const auto options = view->findChildren<CardButton*>(QStringLiteral("questionOption"));
  ASSERT_EQ(options.size(), 4);
  EXPECT_GT(options[0]->heightForWidth(300), options[1]->heightForWidth(300)) << "a long option wraps";
  QTest::mouseClick(options[0], Qt::LeftButton);
  QTest::mouseClick(options[1], Qt::LeftButton);
  settle();
  auto* other = visibleChild<AnswerField>(*view, "otherField");
  ASSERT_NE(other, nullptr);
  // No option of the second question is chosen, so the typed text becomes its whole answer. In the
  // expected map it stands alone under how, in the same form as chosen options.
  other->insertPlainText(QStringLiteral("先小改"));
  settle();
  renderBoth(*view, "task-card-codex-question");
  QTest::mouseClick(visibleChild<CardButton>(*view, "submitButton"), Qt::LeftButton);
  scheduler.advance(0);
  settle();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].requestID, "d1");
  const std::map<std::string, std::vector<std::string>> want = {
      {"scope", {"登录与会话管理模块，包括刷新令牌的边界情况", "结算"}}, {"how", {"先小改"}}};
  EXPECT_EQ(resolver.calls[0].answers, want);
  EXPECT_EQ(child<ElidedLabel>(*view, "deliveryLabel")->text(), QStringLiteral("已提交，等待确认"));
}

}  // namespace
}  // namespace velmoran::island

namespace velmoran::island {
namespace {

TEST_F(LiveTaskCardTest, ElapsedLabelReloadsItsIntervalPerSessionState) {
  state::testing::FakeStateLedger ledger{scheduler};
  store.attachPersistence(ledger);
  scheduler.advance(1);
  auto session = sessionFor("codex", "s", AgentSessionState::WaitingApproval);
  const Instant start = Instant::fromMillis(1'740'816'000'000);
  // A closed interval of 247 seconds, which reads 04:07 whatever the clock says.
  ledger.intervals["codex:s"] = {start, start.plusSeconds(247)};
  store.live().restore({session});
  auto view = card(session);
  view->show();
  auto* elapsed = child<QLabel>(*view, "elapsedLabel");
  // The scheduler has not run since the card was shown, so the answer from the ledger is still
  // outstanding. The dash keeps a loading label from looking like a measured time.
  EXPECT_EQ(elapsed->text(), QStringLiteral("—")) << "while loading";
  scheduler.advance(0);
  settle();
  EXPECT_EQ(elapsed->text(), QStringLiteral("04:07"));
  EXPECT_EQ(elapsed->toolTip(), QStringLiteral("最近运行时段"));

  // The ledger is changed before the session's state, so that the reload triggered by the new
  // state finds the open interval.
  ledger.intervals["codex:s"] = {start, std::nullopt};
  session.state = AgentSessionState::Working;
  store.live().restore({session});
  settle();
  // The old 04:07 has to go at once. It belongs to the previous state and would mislead until the
  // new interval arrives.
  EXPECT_EQ(elapsed->text(), QStringLiteral("—")) << "a new state reloads";
  scheduler.advance(0);
  settle();
  EXPECT_NE(elapsed->text(), QStringLiteral("—")) << "an open interval of a working session counts";
}

}  // namespace
}  // namespace velmoran::island

namespace velmoran::island {
namespace {

TEST_F(LiveTaskCardTest, ADemoCardsJumpOnlyAsksTheStore) {
  store.demo().setSelectedScenario(state::SimulationScenario::Failure);
  store.demo().startScenario();
  auto view = card(std::nullopt);
  view->show();
  settle();
  EXPECT_EQ(child<IconButton>(*view, "jumpButton")->toolTip(), QStringLiteral("模拟跳转到原工具"));
  QTest::mouseClick(child<IconButton>(*view, "jumpButton"), Qt::LeftButton);
  // The real jump callback must stay unused for a demo card; the store answers with a notice
  // instead, which says that no real tool is started.
  EXPECT_TRUE(jumps.empty());
  EXPECT_EQ(store.notice().get(), "已生成模拟跳转请求：Codex · IDE 窗口；不会启动真实工具");
}

}  // namespace
}  // namespace velmoran::island

namespace velmoran::island {
namespace {

// The quiet time in the status line counts on the store's clock, so a render
// taken at a fixed time says the same on every run.
TEST_F(LiveTaskCardTest, StatusLineCountsTheQuietTimeOnTheStoresClock) {
  auto session = sessionFor("codex", "s", AgentSessionState::Working);
  // Placed 420 seconds before the scheduler's clock, which gives the 7 minutes below. Measured on
  // the system clock, the distance to this fixed time would keep growing.
  session.lastActivityAt = scheduler.clock().now().plusSeconds(-7 * 60);
  store.live().restore({session});
  auto view = card(session);
  view->show();
  settle();
  auto* line = child<QWidget>(*view, "statusLine");
  ASSERT_NE(line, nullptr);
  // Only the end is compared, since other details may stand before the quiet time in the line.
  EXPECT_TRUE(line->accessibleName().endsWith(QStringLiteral("最近更新于 7 分钟前")))
      << line->accessibleName().toStdString();
}


TEST_F(LiveTaskCardTest, TheTaskFontSizeSettingReachesAShownCard) {
  auto view = card(sessionFor("codex", "s-font", AgentSessionState::Working));
  view->show();
  settle();
  const auto titlePoints = [&] { return child<QWidget>(*view, "cardTitle")->font().pointSizeF(); };
  // The order matters: the size is compared with the one before, so each setting has to differ
  // from its predecessor. The standard setting comes last because a new card is expected to start
  // with it.
  const struct {
    const char* setting;
    double title;
  } cases[] = {
      {"大号", CardFontSizes::forSetting("大号").title},
      {"紧凑", CardFontSizes::forSetting("紧凑").title},
      {"标准", CardFontSizes{}.title},
  };
  double before = titlePoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    store.preferences().settings().taskFontSize.set(c.setting);
    settle();
    // Card sizes are in pixels and Qt reports points, so they are converted at 96 pixels to 72
    // points. The compact title of 13.34, for example, becomes 10.005.
    EXPECT_DOUBLE_EQ(titlePoints(), c.title * 72.0 / 96.0);
    EXPECT_NE(titlePoints(), before);
    before = titlePoints();
  }
}

}  // namespace
}  // namespace velmoran::island
