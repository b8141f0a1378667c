#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/agent_session.h"
#include "state/codex_desktop_question.h"
#include "state/store_records.h"

namespace velmoran::state {

// Everything the state asks of the application, in one place: the state
// decides, the host acts (writes the ledger, talks to the tools, the desktop
// and the agents) and reports back through the state's setters.
//
// Main thread only: the state calls every member there, and a host answers
// a reply there. The state borrows its host (AppState::setHost) and never
// calls it after being told to forget it, so a host that dies first clears
// itself from the state in its destructor. Each default does nothing, so a
// test host overrides only what it watches; a state without a host has
// `StateHost::none()`.
class StateHost {
 public:
  // The answer to a submitted decision. Called at most once, on the main
  // thread, possibly after the call that handed it on has returned.
  using Reply = std::function<void(LiveApprovalResolution)>;
  using CodexAnswers = std::map<std::string, std::vector<std::string>>;

  virtual ~StateHost() = default;

  // The host that does nothing: a state nobody has wired up yet.
  static StateHost& none();

  // ---- Session choices: the user hid, pinned or ignored a session (or
  // undid it). The state has already changed; the host makes it last. ----
  virtual void sessionHiddenChanged(const ledger::AgentSession& /*session*/, bool /*hidden*/) {}
  virtual void sessionPinnedChanged(const ledger::AgentSession& /*session*/, bool /*pinned*/) {}
  virtual void sessionIgnoredChanged(const ledger::AgentSession& /*session*/, bool /*ignored*/) {}

  // ---- Going to the agent ----
  // A card's jump: bring the session's tool (window, thread) forward.
  virtual void jumpToSession(const ledger::AgentSession& /*session*/) {}
  // Read the session's latest Codex reply aloud, or stop reading; the host
  // reports progress through AppState::setReadAloudFlags.
  virtual void readLatestCodexReply(const ledger::AgentSession& /*session*/) {}
  virtual void stopReadAloud() {}

  // ---- Codex retry queue: start or stop the worker of one Codex session
  // (its identifier without provider). Results come back through the
  // state's retry setters. ----
  virtual void requestCodexRetry(const std::string& /*codexSessionID*/) {}
  virtual void cancelCodexRetry(const std::string& /*codexSessionID*/) {}

  // ---- Quota reminders: a switch or reading changed which are due;
  // re-plan them, with the low-quota check when `checkLowQuota`. ----
  virtual void replanQuotaReminders(bool /*checkLowQuota*/) {}

  // ---- Decisions the user submitted from the island ----
  // A one-time approval of `requestID`. Returns false when nothing can take
  // decisions yet: then `reply` is never called and the state tells the user
  // to answer in the tool. Returns true when the host took it: `reply` is
  // called exactly once (with whether it was handed on), unless the host is
  // destroyed first.
  virtual bool resolveLiveApproval(const ledger::AgentSession& /*session*/, const std::string& /*requestID*/,
                                   bool /*allowOnce*/, Reply /*reply*/) {
    return false;
  }
  // An answer to a Codex Desktop question; the same contract.
  virtual bool resolveCodexDesktopQuestion(const ledger::AgentSession& /*session*/,
                                           const CodexDesktopQuestionRequest& /*request*/,
                                           const CodexAnswers& /*answers*/, Reply /*reply*/) {
    return false;
  }

  // ---- Tool connections: install or remove the hooks of one provider (a
  // ledger::kProviderProfiles id). Progress and outcome come back through
  // ToolConnections' setters. ----
  virtual void connectTool(std::string_view /*provider*/) {}
  virtual void disconnectTool(std::string_view /*provider*/) {}

  // ---- Switches the host carries out ----
  // The Codex Desktop IPC setting changed; the host starts or stops the
  // bridge and reports through Interactions::setCodexDesktopIPCStatus.
  virtual void codexDesktopIPCEnabledChanged(bool /*enabled*/) {}
  // Ask the desktop for permission to show notifications; the answer comes
  // back through IslandReminders::setSystemNotificationStatus.
  virtual void requestNotificationPermission() {}
  // Register or drop the autostart entry; the host writes the real outcome
  // to the launch-at-login setting.
  virtual void launchAtLoginChanged(bool /*enabled*/) {}
  // Register (true) or drop (false) the global approval shortcuts. Called
  // once when the host is attached, with the current setting, and on every
  // change after that.
  virtual void globalApprovalShortcutsChanged(bool /*enabled*/) {}
};

}  // namespace velmoran::state
