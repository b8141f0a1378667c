#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/agent_session.h"
#include "state/task_card.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

// What the island's root decides from the store on every draw: which cards
// the expanded island lists and what floats over its bottom edge. Pure;
// main thread.
struct RootViewInput {
  bool isDemoMode = true;
  bool isLiveMode = false;
  bool isTaskVisible = true;
  bool isTaskIgnored = false;
  bool isPanelExpanded = true;
  state::TaskStatus taskStatus = state::TaskStatus::Idle;
  std::optional<std::string> notice;
  // The notice answers a shortcut press that answered nothing
  // (AppState::shortcutNotice).
  bool noticeAnswersShortcut = false;
  // The notice tells how a jump to a session's tool went
  // (AppState::jumpNotice).
  bool noticeAnswersJump = false;
  bool hasReminder = false;
  bool isLoadingReadAloud = false;
  bool isSpeakingReadAloud = false;
  std::vector<ledger::AgentSession> liveRootSessions;

  static RootViewInput from(const state::AppState& store);
};

struct RootViewModel {
  enum class Cards { WaitingForProvider, LiveRows, EmptyLiveSessions, DemoTask, EmptyIgnoredSessions, HiddenTask };
  enum class Overlay { None, ReminderToast, NoticeBanner };

  Cards cards = Cards::WaitingForProvider;
  // The live sessions a card each, in the store's order, hidden ones left out.
  std::vector<ledger::AgentSession> liveRows;
  Overlay overlay = Overlay::None;
  // The banner's text when the overlay is the notice banner.
  std::string noticeText;
};

struct RootViewPresenter {
  static RootViewModel present(const RootViewInput& input);

  // A visible demo task, in the expanded panel, that is no longer working.
  static bool taskShowsOutcome(const RootViewInput& input);
  // The notice to show: absent while the task shows its outcome, unless the
  // notice is about reading aloud or answers a shortcut press or a jump.
  static std::optional<std::string> visibleNotice(const RootViewInput& input);
  // The height the expanded island asks its panel for: its content and the
  // room a toast or banner takes below it, within the island's height.
  static double reportedHeight(double measuredContentHeight, double islandHeight, double overlayRoom = 0);
  // Whether a compact island expands by itself when the demo task turns to
  // `status`, or when a new reminder arrives.
  static bool expandsOnTaskStatus(state::TaskStatus status, bool isTaskIgnored);
  static bool expandsOnReminder(bool reminderPresent, bool isTaskIgnored);

  // The expanded column's padding and spacing.
  static constexpr double kHorizontalPadding = 18;
  static constexpr double kTopPadding = 6;
  static constexpr double kBottomPadding = 14;
  static constexpr double kSpacing = 10;
  static constexpr double kCardSpacing = 8;
  static constexpr double kBottomRadius = 24;
  static constexpr double kInitialContentHeight = 460;
  // How long a notice shows: long enough to read it at a calm pace, four
  // characters a second (a Chinese reader's ordinary silent pace is about
  // 250 a minute; Latin letters count alike, which only keeps them longer),
  // never less than 3 s, and at most 30 s, so an outside text that runs on
  // still goes.
  static int noticeMillis(std::string_view text);
  static constexpr int kNoticeMinimumMillis = 3000;
  static constexpr int kNoticeMaximumMillis = 30000;
  static constexpr int kNoticeMillisPerCharacter = 250;
  static constexpr int kReminderMillis = 6000;
};

}  // namespace velmoran::island
