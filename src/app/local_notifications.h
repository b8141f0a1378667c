#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"
#include "ledger/store_error.h"
#include "platform/notification_center.h"
#include "platform/result.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::app {

// Records a notification receipt in the ledger on the ledger's executor and
// answers on the main thread: true only for the first claim of a key, also
// across runs; StoreError::readOnly() when the ledger cannot be written.
using ClaimNotification = std::function<void(std::string key, std::string kind,
                                             std::function<void(Result<bool, ledger::StoreError>)> done)>;

// Announces session state changes as desktop notifications, each at most
// once per key: in this process through the set of handled keys (shared with
// the low-quota reminders), across runs through the ledger's receipts, which
// are claimed before anything is posted. Routes a click on a notification back
// to its session and the expanded island.
// Main thread. Borrows the centre and the store, which outlive it; answers
// that arrive after it is gone are dropped.
class LocalNotifications {
 public:
  LocalNotifications(NotificationCenter& center, state::AppState& store, std::function<void()> showExpandedIsland);
  ~LocalNotifications();
  LocalNotifications(const LocalNotifications&) = delete;
  LocalNotifications& operator=(const LocalNotifications&) = delete;

  // Posts the notification of `session`'s new state caused by `event` when the
  // store's switches allow it and the desktop shows notifications. A failed
  // claim (other than read-only) or post becomes the backend notice
  // "本机通知发送失败：…"; everything else that stops it is silent.
  void postSystemNotification(const ledger::AgentSession& session, const ledger::NormalizedEvent& event,
                              const ClaimNotification& claim);

  // Adds a key to the handled set; false when this process handled it already.
  // Keys are never removed.
  bool insertTransientKey(const std::string& key) { return transientKeys_.insert(key).second; }

  NotificationCenter& center() { return center_; }

 private:
  void handleActivation(const std::map<std::string, std::string>& userInfo);
  void post(NotificationRequest request);

  NotificationCenter& center_;
  state::AppState& store_;
  std::function<void()> showExpandedIsland_;
  std::set<std::string> transientKeys_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmoran::app
