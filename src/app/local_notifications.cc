/*
 * Posts a desktop notification for a session change and handles clicks on it. A post passes in
 * turn the preferences, the presenter, the desktop's authorization, the set of handled keys and
 * the ledger claim, and each can end it. The later steps run in callbacks, so the request moves
 * from one to the next and each checks that the object still exists.
 */
#include "app/local_notifications.h"

#include <utility>

#include "app/session_notification_presenter.h"
#include "state/app_state.h"

namespace velmoran::app {

namespace {

constexpr const char* kPostFailedPrefix = "本机通知发送失败：";

}  // namespace

LocalNotifications::LocalNotifications(NotificationCenter& center, state::AppState& store,
                                       std::function<void()> showExpandedIsland)
    : center_(center), store_(store), showExpandedIsland_(std::move(showExpandedIsland)) {
  center_.setActivationHandler(
      [this, alive = std::weak_ptr<bool>(alive_)](const std::map<std::string, std::string>& userInfo) {
        if (alive.lock()) handleActivation(userInfo);
      });
}

// The centre outlives this object, so the handler that captured it is taken out.
LocalNotifications::~LocalNotifications() { center_.setActivationHandler({}); }

void LocalNotifications::postSystemNotification(const ledger::AgentSession& session,
                                                const ledger::NormalizedEvent& event,
                                                const ClaimNotification& claim) {
  if (!store_.preferences().systemNotificationsEnabled().get() || !store_.preferences().isReminderEnabled().get()) return;
  const SessionNotificationSwitches switches{store_.preferences().notifyOnStart().get(), store_.preferences().notifyOnQuestion().get(),
                                             store_.preferences().notifyOnComplete().get()};
  auto content = SessionNotificationPresenter::present(session, switches);
  if (!content) return;
  NotificationRequest request;
  request.identifier = SessionNotificationPresenter::key(event, content->kind);
  request.title = std::move(content->title);
  request.body = std::move(content->body);
  request.userInfo[std::string(SessionNotificationPresenter::kSessionKeyInfo)] = session.id();
  const std::string kind = content->kind;

  center_.authorizationStatus([this, alive = std::weak_ptr<bool>(alive_), request = std::move(request), kind,
                               claim](NotificationAuthorization status) mutable {
    // This comes before the key is inserted: a notification stopped for want of authorization
    // leaves its key unused, and a later call with it can still post.
    if (!alive.lock() || status != NotificationAuthorization::Authorized) return;
    // Tested and inserted in one main-thread step before the claim is
    // awaited, so two overlapping calls for one key post at most once.
    if (!insertTransientKey(request.identifier)) return;
    // Without a claim function only this process's set of keys prevents duplicates.
    if (!claim) {
      post(std::move(request));
      return;
    }
    // A copy is needed because the call below also moves the request into its callback, and the
    // order in which arguments are evaluated is not fixed.
    const std::string key = request.identifier;
    claim(key, kind,
          [this, alive, request = std::move(request)](Result<bool, ledger::StoreError> claimed) mutable {
            if (!alive.lock()) return;
            if (!claimed.ok()) {
              // Any other error ends the attempt with a notice. The key stays in the handled set,
              // so this process does not try it again.
              if (claimed.error().code != ledger::StoreError::Code::ReadOnly) {
                store_.setBackendNotice(kPostFailedPrefix + claimed.error().description());
                return;
              }
              // A read-only ledger keeps no receipts: the in-memory set alone de-duplicates.
            } else if (!claimed.value()) {
              // The ledger already holds a receipt for this key, for instance from an earlier run,
              // so nothing is posted.
              return;
            }
            post(std::move(request));
          });
  });
}

void LocalNotifications::post(NotificationRequest request) {
  // Read at the time of posting, so a change of the sound setting while the claim was pending
  // still counts.
  request.playSound = store_.preferences().isSoundEnabled().get();
  center_.post(std::move(request), [this, alive = std::weak_ptr<bool>(alive_)](Result<void, NotificationError> posted) {
    if (alive.lock() && !posted.ok()) store_.setBackendNotice(kPostFailedPrefix + posted.error().description());
  });
}

void LocalNotifications::handleActivation(const std::map<std::string, std::string>& userInfo) {
  const auto it = userInfo.find(std::string(SessionNotificationPresenter::kSessionKeyInfo));
  // The session is opened before the island is shown. A notification without a session key still
  // brings up the island.
  if (it != userInfo.end()) store_.live().open(it->second);
  if (showExpandedIsland_) showExpandedIsland_();
}

}  // namespace velmoran::app
