/*
 * Takes a snapshot of the store and works out from it alone what the island's root shows. The
 * snapshot is filled first; presenting it then picks the cards and, separately, the overlay, so
 * the choice of one never reads the other. No state is kept between calls, so equal snapshots give
 * equal models.
 */
#include "island/root_view_presenter.h"

#include <algorithm>

#include "state/app_state.h"

namespace velmoran::island {

RootViewInput RootViewInput::from(const state::AppState& store) {
  RootViewInput input;
  input.isDemoMode = store.isDemoMode().get();
  input.isLiveMode = store.live().isLiveMode().get();
  input.isTaskVisible = store.isTaskVisible().get();
  input.isTaskIgnored = store.isTaskIgnored().get();
  input.isPanelExpanded = store.isPanelExpanded().get();
  input.taskStatus = store.task().get().status;
  input.notice = store.notice().get();
  // The leading test keeps an absent notice from counting as an answer: two empty optionals
  // compare equal, and present() dereferences the notice as soon as either flag is set.
  input.noticeAnswersShortcut = input.notice && store.shortcutNotice().get() == input.notice;
  input.noticeAnswersJump = input.notice && store.jumpNotice().get() == input.notice;
  input.hasReminder = store.reminders().shown().get().has_value();
  input.isLoadingReadAloud = store.isLoadingReadAloud().get();
  input.isSpeakingReadAloud = store.isSpeakingReadAloud().get();
  // The sessions are copied only in live mode, the one mode in which present() reads them.
  if (input.isLiveMode) input.liveRootSessions = store.live().rootSessions();
  return input;
}

namespace {

// The notice answers what the user just asked for: it shows over the rest.
bool answersUser(const RootViewInput& input) { return input.noticeAnswersShortcut || input.noticeAnswersJump; }

}  // namespace

bool RootViewPresenter::taskShowsOutcome(const RootViewInput& input) {
  return input.isTaskVisible && input.isPanelExpanded && input.taskStatus != state::TaskStatus::Working;
}

std::optional<std::string> RootViewPresenter::visibleNotice(const RootViewInput& input) {
  if (!input.notice) return std::nullopt;
  const std::string& text = *input.notice;
  // While speech loads or plays, any notice counts as being about it, whatever its text says.
  const bool aboutReadAloud = input.isLoadingReadAloud || input.isSpeakingReadAloud ||
                              text.find("朗读") != std::string::npos || text.find("读取") != std::string::npos;
  if (taskShowsOutcome(input) && !aboutReadAloud && !answersUser(input)) return std::nullopt;
  return input.notice;
}

int RootViewPresenter::noticeMillis(std::string_view text) {
  // Characters, not bytes: a CJK character is three UTF-8 bytes.
  const auto characters =
      std::ranges::count_if(text, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; });
  // Multiplied as long long, so a huge text meets the clamp below before it is narrowed to int.
  const auto reading = static_cast<long long>(characters) * kNoticeMillisPerCharacter;
  return static_cast<int>(std::clamp<long long>(reading, kNoticeMinimumMillis, kNoticeMaximumMillis));
}

RootViewModel RootViewPresenter::present(const RootViewInput& input) {
  using Cards = RootViewModel::Cards;
  RootViewModel model;
  // Live mode is tested ahead of the task flags, so it wins when both modes are on.
  if (!input.isDemoMode && !input.isLiveMode) {
    model.cards = Cards::WaitingForProvider;
  } else if (input.isLiveMode) {
    std::copy_if(input.liveRootSessions.begin(), input.liveRootSessions.end(), std::back_inserter(model.liveRows),
                 [](const ledger::AgentSession& session) { return !session.isHidden; });
    // This also covers a list whose sessions are all hidden.
    model.cards = model.liveRows.empty() ? Cards::EmptyLiveSessions : Cards::LiveRows;
  } else if (input.isTaskVisible) {
    model.cards = Cards::DemoTask;
  } else if (input.isTaskIgnored) {
    model.cards = Cards::EmptyIgnoredSessions;
  } else {
    model.cards = Cards::HiddenTask;
  }

  // The user waits for what a shortcut press or a jump did; a reminder
  // yields to it for the notice's time.
  if (answersUser(input)) {
    model.overlay = RootViewModel::Overlay::NoticeBanner;
    model.noticeText = *input.notice;
  } else if (!taskShowsOutcome(input) && !input.isTaskIgnored && input.hasReminder) {
    // A reminder outranks an ordinary notice. When the outcome or an ignored task holds it back,
    // the notice still gets its turn below.
    model.overlay = RootViewModel::Overlay::ReminderToast;
  } else if (auto notice = visibleNotice(input)) {
    model.overlay = RootViewModel::Overlay::NoticeBanner;
    model.noticeText = std::move(*notice);
  }
  return model;
}

double RootViewPresenter::reportedHeight(double measuredContentHeight, double islandHeight, double overlayRoom) {
  // Content of 460 with 50 of overlay room in an island of 500 reports 500, not 510.
  return std::min(measuredContentHeight + overlayRoom, islandHeight);
}

bool RootViewPresenter::expandsOnTaskStatus(state::TaskStatus status, bool isTaskIgnored) {
  return status == state::TaskStatus::Waiting && !isTaskIgnored;
}

bool RootViewPresenter::expandsOnReminder(bool reminderPresent, bool isTaskIgnored) {
  return reminderPresent && !isTaskIgnored;
}

}  // namespace velmoran::island
