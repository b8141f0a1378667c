#include "app/desktop_services.h"

#include "app/quota_reminder_planner.h"
#include "app/session_notification_presenter.h"
#include "platform/sound_player.h"
#include "platform/speech_synthesizer.h"
#include "state/app_state.h"

namespace velmoran::app {

DesktopServices::DesktopServices(state::AppState& store, Services services)
    : store_(store),
      sounds_(services.sounds),
      speech_(services.speech),
      notifications_(services.notificationCenter, store, services.showExpandedIsland),
      quotaReminders_(
          notifications_, services.clock, [&store] { return QuotaReminderPlanner::inputsFrom(store); },
          [&store] { return QuotaReminderPlanner::settingsFrom(store); },
          [&store](std::string notice) { store.setBackendNotice(std::move(notice)); }),
      hotKeys_(services.keys),
      sessionOpener_(services.launcher, store),
      readAloud_(services.speech, std::move(services.latestReply),
                 ReadAloudController::Outputs{
                     [&store](bool loading, bool speaking) { store.setReadAloudFlags(loading, speaking); },
                     [&store](std::string notice) { store.setBackendNotice(std::move(notice)); },
                 }),
      islandView_(std::move(services.islandView)),
      afterScreenChanges_(std::move(services.afterScreenChanges)),
      showExpandedIsland_(std::move(services.showExpandedIsland)) {}

DesktopServices::~DesktopServices() { *alive_ = false; }

void DesktopServices::setClaim(ClaimNotification claim) {
  claim_ = claim;
  quotaReminders_.setClaim(std::move(claim));
}

void DesktopServices::announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent& event) {
  if (store_.preferences().isSoundEnabled().get()) {
    if (auto sound = SessionNotificationPresenter::stateSound(session.state)) {
      // A sound that does not play is no reason to tell the user.
      (void)sounds_.play(*sound);
    }
  }
  notifications_.postSystemNotification(session, event, claim_);
}

void DesktopServices::syncQuotaReminders(bool checkLowQuota) { quotaReminders_.sync(checkLowQuota); }

void DesktopServices::playCompletionSound() {
  // A theme without the sound plays nothing, and that is all the user hears.
  (void)sounds_.play(*SessionNotificationPresenter::stateSound(ledger::AgentSessionState::Completed));
}

void DesktopServices::setGlobalApprovalShortcuts(bool enabled) {
  auto& shown = store_.preferences().settings().globalApprovalShortcuts;
  if (!enabled) {
    hotKeys_.disable();
    shown.set(false);
    return;
  }
  // The hot keys drop these actions before this object goes.
  const auto answer = [this](bool allow, std::chrono::milliseconds pressedAt) {
    // Judged with every change of the screen made before the press, even
    // where this thread heard the press first: a window that came over the
    // island and went meanwhile held it.
    const auto judge = [this, allow, pressedAt, alive = std::weak_ptr<bool>(alive_)] {
      const auto held = alive.lock();
      if (!held || !*held || !hotKeys_.isEnabled()) return;
      const state::IslandView view = islandView_ ? islandView_() : state::IslandView{};
      // The pill shows no notice: a press that answered nothing opens the
      // island, where it says why.
      if (!store_.handleApprovalShortcut(allow, view, pressedAt) && view.form == state::IslandForm::Collapsed &&
          showExpandedIsland_) {
        showExpandedIsland_();
      }
    };
    if (afterScreenChanges_) {
      afterScreenChanges_(judge);
    } else {
      judge();
    }
  };
  auto registered = hotKeys_.enable([answer](std::chrono::milliseconds at) { answer(true, at); },
                                    [answer](std::chrono::milliseconds at) { answer(false, at); });
  if (!registered.ok()) {
    hotKeys_.disable();
    shown.set(false);
    store_.setBackendNotice("全局审批快捷键注册失败：" + registered.error().description());
    return;
  }
  shown.set(true);
  store_.setBackendNotice("全局 Ctrl+Alt+Y / Ctrl+Alt+N 快捷键已注册");
}

void DesktopServices::openLiveSession(const ledger::AgentSession& session) { sessionOpener_.openLiveSession(session); }

void DesktopServices::readLatestCodexReply(const ledger::AgentSession& session) {
  readAloud_.readLatestCodexReply(session);
}

void DesktopServices::stopReadAloud() { readAloud_.stop(); }

void DesktopServices::shutdown() {
  hotKeys_.disable();
  speech_.stop();
}

}  // namespace velmoran::app
