#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalogs/codex_turn_snapshot.h"
#include "intake/helper_failure_summary.h"
#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"

namespace velmoran {
class Scheduler;
class TaskQueue;
}  // namespace velmoran

namespace velmoran::ledger {
class SQLiteStore;
}

namespace velmoran::catalogs {

// What the catalog loops need of the running application: the ledger once
// it is open, the state object, the desktop bridge and the announcement
// channels. The application implements it over AppState and its own
// services. Called only on the main thread.
class CatalogLoopHost {
 public:
  virtual ~CatalogLoopHost() = default;

  // The opened ledger; null until the backend started or when opening failed.
  // Used only on the ledger executor (CatalogLoopContext::ledger).
  virtual ledger::SQLiteStore* backendStore() = 0;

  // ---- State object ----
  virtual std::vector<ledger::AgentSession> liveSessions() const = 0;
  // The complete session list, in the ledger's order.
  virtual void restoreLiveSessions(std::vector<ledger::AgentSession> sessions) = 0;
  virtual void setProviderHealth(const std::string& provider, std::string text) = 0;
  virtual void setBackendNotice(std::string text) = 0;
  virtual bool isHookInstalled(std::string_view provider) const = 0;
  virtual std::map<std::string, std::string> liveRecentChatPreviews() const = 0;
  virtual void setLiveRecentChatPreviews(std::map<std::string, std::string> previews) = 0;
  virtual void setHelperFailureSummary(intake::HelperFailureSummary summary) = 0;

  // ---- Codex retry queue ----
  virtual std::vector<std::string> codexRetryInspectionSessionIDs() const = 0;
  virtual void observeCodexTurnSnapshots(const std::vector<CodexTurnSnapshot>& snapshots) = 0;
  virtual std::vector<std::string> queuedCodexRetrySessionIDs() const = 0;
  // True while the session's retry record is in the queued state.
  virtual bool isCodexRetryQueued(const std::string& sessionID) const = 0;
  virtual void markCodexRetrySubmitted(const std::string& sessionID, const std::string& turnID) = 0;
  virtual void finishCodexRetry(const std::string& sessionID, const CodexEmptyRetryResult& result) = 0;
  virtual void markCodexRetryUnavailable(const std::string& sessionID, const std::string& message) = 0;

  // ---- Desktop bridge ----
  // Tells the bridge to follow the conversations its policy picks from the
  // current live sessions.
  virtual void updateDesktopFollowTargets() = 0;

  // ---- Announcing a session whose state a catalog merge changed ----
  // The island reminder, the state's sound when sounds are on, and the
  // system notification: what the application does for an applied hook
  // event that changed a session's state.
  virtual void announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent& event) = 0;
};

// What every loop is given. All four outlive the loops.
struct CatalogLoopContext {
  Scheduler& mainThread;  // the loops' own thread; its clock is their time
  TaskQueue& workers;     // blocking file, database and process work
  TaskQueue& ledger;      // the ledger's serial executor; used only while backendStore() is set
  CatalogLoopHost& host;
  std::string home;       // the user's home directory
};

}  // namespace velmoran::catalogs
