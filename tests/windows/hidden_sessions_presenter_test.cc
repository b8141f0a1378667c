/*
 * Puts sessions into an AppState, presents the hidden and ignored lists through a SettingsStore,
 * and hands rows back to restoreRow to see the flags clear. The hidden list depends on live mode:
 * in it the list holds hidden sessions, outside it only the demo card can appear. The ignored list
 * is filled in both modes. A presented model is a snapshot, so its rows can outlive the state they
 * were drawn from, and two tests press such stale rows on purpose. To see the effect of a restore,
 * the lists have to be presented again.
 */
#include "windows/hidden_sessions_presenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/agent_session.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "support/manual_scheduler.h"
#include "windows/settings_store.h"

namespace velmoran::windows {
namespace {

using ledger::AgentSession;
using ledger::AgentSessionState;

// Designated initializers must follow declaration order, so moving a field here can stop the
// tables below from compiling.
struct Flags {
  bool hidden = false;
  bool ignored = false;
  bool pinned = false;
  const char* parent = nullptr;
  // Null leaves the project name unset, while an empty string is stored as a name. The tables use
  // the empty one to check that the label falls back to the title.
  const char* project = nullptr;
  long activitySeconds = 0;  // after a fixed start
};

// Sessions made without activitySeconds share the same times, so their order can't come from
// activity. The provider is fixed, which is why rows are later found under ids such as "codex:h".
AgentSession made(const char* id, AgentSessionState state, Flags flags = {}) {
  AgentSession session;
  session.provider = "codex";
  session.sessionID = id;
  session.title = std::string("标题-") + id;
  session.state = state;
  session.isHidden = flags.hidden;
  session.isIgnored = flags.ignored;
  session.isPinned = flags.pinned;
  if (flags.parent) session.parentSessionID = flags.parent;
  if (flags.project) session.projectName = flags.project;
  session.firstSeenAt = Instant::fromMillis(1'740'800'000'000);
  session.lastActivityAt = Instant::fromMillis(1'740'800'000'000 + flags.activitySeconds * 1000);
  session.revision = 1;
  return session;
}

// Keeps the order of the rows, so comparing the result checks sorting as well as membership.
std::vector<std::string> labels(const RestorableList& list) {
  std::vector<std::string> shown;
  for (const auto& row : list.rows) shown.push_back(row.label);
  return shown;
}

// Members are constructed in declaration order and destroyed in reverse. The state is built from
// the scheduler and the defaults, and the store from the state, so this order must stay.
class HiddenSessionsPresenterTest : public ::testing::Test {
 protected:
  // This clock stands 16,930 seconds after the fixed start in made, so even the largest activity
  // offset used, 900 seconds, lies in the past.
  testing::ManualScheduler scheduler{Instant::fromMillis(1'740'816'930'000)};
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  SettingsStore store{state};
};

constexpr auto W = AgentSessionState::Working;
constexpr auto D = AgentSessionState::Detected;

// Each case restores a set of sessions and checks both lists at once, because a session must not
// appear in both: one that is hidden and ignored counts as ignored. Sub-agents, meaning sessions
// with a parent, stay out of both lists whatever their flags.
TEST_F(HiddenSessionsPresenterTest, ListsFollowTheFlagsModeAndOrder) {
  const struct {
    const char* name;
    // The plain Working session "a" puts a case into live mode. The last two cases have no such
    // session, so their hidden list is about the demo card.
    std::vector<AgentSession> sessions;
    bool hideDemoCard;
    std::vector<std::string> hidden;
    const char* hiddenPlaceholder;  // nullptr: rows
    const char* hiddenNote;
    std::vector<std::string> ignored;
  } cases[] = {
      {"live, nothing taken out", {made("a", W)}, false, {}, "没有已隐藏的 AI 工具会话", nullptr, {}},
      {"hidden and ignored is listed only as ignored",
       {made("a", W), made("b", W, {.hidden = true, .ignored = true}), made("c", W, {.hidden = true})},
       false,
       {"标题-c"},
       nullptr,
       nullptr,
       {"标题-b"}},
      {"sub-agents never",
       {made("a", W), made("k1", W, {.hidden = true, .parent = "a"}), made("k2", W, {.ignored = true, .parent = "a"})},
       false,
       {},
       "没有已隐藏的 AI 工具会话",
       nullptr,
       {}},
      {"project name before title",
       {made("a", W), made("b", W, {.hidden = true, .project = "<b>webapp</b>"}),
        made("c", W, {.hidden = true, .project = ""})},
       false,
       {"<b>webapp</b>", "标题-c"},
       nullptr,
       nullptr,
       {}},
      {"active before detected, then pinned, then newest",
       {made("a", W), made("old-detected", D, {.hidden = true, .activitySeconds = 900}),
        made("older-working", W, {.hidden = true, .activitySeconds = 10}),
        made("newer-working", W, {.hidden = true, .activitySeconds = 20}),
        made("pinned-oldest", W, {.hidden = true, .pinned = true})},
       false,
       {"标题-pinned-oldest", "标题-newer-working", "标题-older-working", "标题-old-detected"},
       nullptr,
       nullptr,
       {}},
      {"demo card shown", {}, false, {}, "没有已隐藏的任务", nullptr, {}},
      {"demo card hidden; hidden live sessions are not listed outside live mode",
       {made("a", D, {.hidden = true}), made("b", D, {.ignored = true})},
       true,
       {"整理本地工作记录"},
       nullptr,
       "隐藏不会停止任务；恢复后继续显示当前状态。",
       {"标题-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps sessions and the demo card's visibility from leaking into
    // the next one. The fixture's own state is left alone here.
    state::AppState fresh{scheduler, defaults};
    SettingsStore freshStore{fresh};
    fresh.live().restore(c.sessions);
    // This call flips the visibility, so it hides the card only because a new state starts with
    // the card shown.
    if (c.hideDemoCard) fresh.live().toggleVisibility();
    const HiddenSessionsModel model = presentHiddenSessions(freshStore);
    EXPECT_EQ(labels(model.hidden), c.hidden);
    // A null expectation has to become nullopt explicitly, since building a std::string from a
    // null pointer is undefined.
    EXPECT_EQ(model.hidden.placeholder, c.hiddenPlaceholder ? std::optional<std::string>(c.hiddenPlaceholder)
                                                            : std::nullopt);
    EXPECT_EQ(model.hidden.note, c.hiddenNote ? std::optional<std::string>(c.hiddenNote) : std::nullopt);
    for (const auto& row : model.hidden.rows) EXPECT_EQ(row.button, "恢复显示");
    EXPECT_EQ(labels(model.ignored), c.ignored);
    // The ignored list shows either a placeholder or a note, not both. Its placeholder is the same
    // in both modes, unlike the one of the hidden list.
    if (c.ignored.empty()) {
      EXPECT_EQ(model.ignored.placeholder, "没有已忽略的 AI 工具会话");
      EXPECT_FALSE(model.ignored.note);
    } else {
      EXPECT_FALSE(model.ignored.placeholder);
      EXPECT_EQ(model.ignored.note, "忽略只隐藏这张会话卡，不改变任务状态；后续事件不会自动恢复显示。");
      for (const auto& row : model.ignored.rows) EXPECT_EQ(row.button, "恢复会话");
    }
  }
}

// A session that is only Detected and hidden doesn't start live mode, so the demo card is listed
// at first. Once a visible Working session arrives, the same hidden session takes its place,
// although the demo card is still hidden.
TEST_F(HiddenSessionsPresenterTest, TheHiddenListSwitchesWithLiveMode) {
  state.live().toggleVisibility();  // the demo card
  state.live().restore({made("a", D, {.hidden = true})});
  EXPECT_EQ(labels(presentHiddenSessions(store).hidden), (std::vector<std::string>{"整理本地工作记录"}));
  state.live().restore({made("a", D, {.hidden = true}), made("b", W)});
  ASSERT_TRUE(state.live().isLiveMode().get());
  EXPECT_EQ(labels(presentHiddenSessions(store).hidden), (std::vector<std::string>{"标题-a"}));
}

// A row carries all that restoreRow needs: the id, which is the provider and the session id joined
// by a colon, and the action, which selects the flag to clear.
TEST_F(HiddenSessionsPresenterTest, EachButtonClearsItsFlagAndTheRowLeaves) {
  state.live().restore({made("a", W), made("h", W, {.hidden = true}), made("i", W, {.ignored = true})});
  HiddenSessionsModel model = presentHiddenSessions(store);
  ASSERT_EQ(model.hidden.rows.size(), 1u);
  ASSERT_EQ(model.ignored.rows.size(), 1u);
  EXPECT_EQ(model.hidden.rows[0].id, "codex:h");
  EXPECT_EQ(model.hidden.rows[0].action, RestoreAction::ShowLiveSession);
  EXPECT_EQ(model.ignored.rows[0].id, "codex:i");
  EXPECT_EQ(model.ignored.rows[0].action, RestoreAction::RestoreIgnoredSession);

  restoreRow(store, model.hidden.rows[0]);
  // The model wasn't presented again after the first restore, so this row comes from the older
  // snapshot. It must still work, as the rows name their sessions by id and not by place.
  restoreRow(store, model.ignored.rows[0]);
  for (const auto& session : state.live().sessions().get()) {
    SCOPED_TRACE(session.id());
    EXPECT_FALSE(session.isHidden);
    EXPECT_FALSE(session.isIgnored);
  }
  model = presentHiddenSessions(store);
  EXPECT_TRUE(model.hidden.rows.empty());
  EXPECT_TRUE(model.ignored.rows.empty());
  // A second press of a row drawn before the change does nothing more.
  restoreRow(store, {"codex:h", "标题-h", "恢复显示", RestoreAction::ShowLiveSession});
  EXPECT_FALSE(state.live().sessions().get()[1].isHidden);
}

// The demo card is hidden by a flip, so a restore that flipped without looking would hide the card
// again on the second press. In live mode the same row must leave the live session's card alone
// too.
TEST_F(HiddenSessionsPresenterTest, AStaleDemoRowNeitherHidesTheCardAgainNorTouchesALiveCard) {
  state.live().toggleVisibility();
  // The row is copied because the model it comes from is a temporary that ends with this
  // statement. If the list were empty, at would throw and fail the test here.
  const RestorableRow row = presentHiddenSessions(store).hidden.rows.at(0);
  ASSERT_EQ(row.action, RestoreAction::ShowDemoTask);
  restoreRow(store, row);
  EXPECT_TRUE(state.isTaskVisible().get());
  EXPECT_EQ(presentHiddenSessions(store).hidden.placeholder, "没有已隐藏的任务");
  restoreRow(store, row);  // pressed twice before the redraw
  EXPECT_TRUE(state.isTaskVisible().get());

  // Live mode begins with the demo row still on screen.
  state.live().restore({made("a", W)});
  ASSERT_TRUE(state.live().isLiveMode().get());
  // Pins the starting point, so that the checks after the press show that nothing moved.
  ASSERT_TRUE(state.isTaskVisible().get());
  restoreRow(store, row);
  EXPECT_TRUE(state.isTaskVisible().get());
  EXPECT_FALSE(state.live().sessions().get()[0].isHidden);
}

TEST_F(HiddenSessionsPresenterTest, ALongListIsCutAndSaysHowManyAreLeft) {
  std::vector<AgentSession> sessions{made("a", W)};
  for (std::size_t i = 0; i < kMaxRestorableRows + 3; ++i) {
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // while made builds the session.
    sessions.push_back(made(("i" + std::to_string(i)).c_str(), W, {.ignored = true}));
  }
  state.live().restore(sessions);
  const RestorableList ignored = presentHiddenSessions(store).ignored;
  EXPECT_EQ(ignored.rows.size(), kMaxRestorableRows);
  // With kMaxRestorableRows + 3 ignored sessions, the rows stop at the limit and the other three
  // are only counted. Session "a" isn't ignored and counts in neither number.
  EXPECT_EQ(ignored.unlisted, 3u);
  // The ignored sessions tie on state, pin and activity time, so the first one passed in is
  // expected to stay in front.
  EXPECT_EQ(ignored.rows.front().label, "标题-i0");
  EXPECT_TRUE(ignored.note);
}

}  // namespace
}  // namespace velmoran::windows
