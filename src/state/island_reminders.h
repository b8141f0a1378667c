#pragma once

#include <optional>
#include <string>

#include "ledger/agent_session.h"
#include "state/observable.h"
#include "state/store_records.h"

namespace velmoran::state {

class Preferences;
class QuotaState;
class StateHost;

// The island's reminder toast and the switches behind it: which session
// states bring one up, the system notification switch and its permission
// status, and the quota reminders' re-plan when a switch changes which are
// due.
//
// Main thread. Owned by AppState. Writes the reminder switches to
// Preferences and asks QuotaState to re-plan the quota reminders (it tells
// the host); asks the host for notification permission. Borrows the
// state's host slot (read at each use, so a later attach counts), the
// preferences and the quota; all outlive it.
class IslandReminders {
 public:
  struct Links {
    StateHost* const& host;
    Preferences& preferences;
    QuotaState& quota;
  };

  explicit IslandReminders(Links links) : links_(links) {}
  IslandReminders(const IslandReminders&) = delete;
  IslandReminders& operator=(const IslandReminders&) = delete;

  // Every write notifies: a reminder equal to the shown one is still new.
  const Observable<std::optional<IslandReminder>>& shown() const { return shown_; }
  const Observable<std::string>& systemNotificationStatus() const { return systemNotificationStatus_; }

  // Each switch stores its value; switching a kind off clears a shown
  // reminder of that kind, and the switches that change which quota
  // reminders are due ask for a re-plan.
  void setEnabled(bool enabled);
  void setStartEnabled(bool enabled);
  void setCompletionEnabled(bool enabled);
  void setQuestionEnabled(bool enabled);
  void setQuotaLowEnabled(bool enabled);
  void setQuotaResetEnabled(bool enabled);
  void setSystemNotificationsEnabled(bool enabled, bool requestPermission);
  // The desktop's answer about notification permission, in the UI's words.
  void setSystemNotificationStatus(std::string status);

  // The reminder for a session whose state just changed; a newer reminder
  // replaces the shown one. Nothing when the switches say so.
  void presentLive(const ledger::AgentSession& session);
  // Shows `reminder` as it is (the demo card's decides its own), or none.
  void show(std::optional<IslandReminder> reminder) { shown_.set(std::move(reminder)); }
  void dismiss() { shown_.set(std::nullopt); }

 private:
  Links links_;
  Observable<std::optional<IslandReminder>> shown_{std::nullopt, NotifyPolicy::Always};
  Observable<std::string> systemNotificationStatus_{"未请求"};
};

}  // namespace velmoran::state
