#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"

namespace velmoran::app {

// The reminder switches that decide which session states are announced.
struct SessionNotificationSwitches {
  bool notifyOnStart = false;
  bool notifyOnQuestion = true;
  bool notifyOnComplete = true;
};

// What a system notification of a session's state change says.
struct SessionNotificationContent {
  std::string kind;  // "started", "question", "approval", "plan", "completed", "failed"
  std::string title;
  std::string body;

  friend bool operator==(const SessionNotificationContent&, const SessionNotificationContent&) = default;
};

// Which state changes are announced, with which texts, under which key. Pure; any thread.
struct SessionNotificationPresenter {
  // None for a state that is never announced (detected, cancelled, closed)
  // or whose switch is off; a failure is announced whatever the switches say.
  static std::optional<SessionNotificationContent> present(const ledger::AgentSession& session,
                                                           const SessionNotificationSwitches& switches);
  // provider:eventID:payloadDigest:kind, at once the ledger claim key and the
  // notification identifier, so a redelivered event is announced once.
  static std::string key(const ledger::NormalizedEvent& event, std::string_view kind);
  // The sound theme's event played for a session's new state: working
  // "message", waiting "message-new-instant", completed "complete", failed
  // "dialog-error"; none for the other states.
  static std::optional<std::string_view> stateSound(ledger::AgentSessionState state);
  // The user-info entry that leads a click back to the session.
  static constexpr std::string_view kSessionKeyInfo = "sessionKey";
};

}  // namespace velmoran::app
