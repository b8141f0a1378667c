/*
 * Declares the adapter that lets loops written against the CatalogLoopHost interface run on the
 * application's state object. What the state object is not asked for, the ledger store and two
 * notifications, comes in as functions, so this class needs no knowledge of who provides them.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalogs/catalog_loop_host.h"

namespace velmoran::state {
// Enough for the reference held below; only the .cc file, which calls into the object, needs its
// full header.
class AppState;
}

namespace velmoran::backend {

// The catalog loops' view of the running application: the state object for
// sessions, health, previews and the retry queue; the rest through the
// functions given. Main thread; borrows the store for its life.
class StoreCatalogHost final : public catalogs::CatalogLoopHost {
 public:
  // Each function may be left empty: the ledger is then null and the two notifications do nothing.
  // The host keeps them for its life, so whatever they capture by reference must live as long.
  struct Links {
    std::function<ledger::SQLiteStore*()> ledger;
    std::function<void()> updateDesktopFollowTargets;
    std::function<void(const ledger::AgentSession&, const ledger::NormalizedEvent&)> announceStateChange;
  };

  StoreCatalogHost(state::AppState& store, Links links);

  ledger::SQLiteStore* backendStore() override;
  std::vector<ledger::AgentSession> liveSessions() const override;
  void restoreLiveSessions(std::vector<ledger::AgentSession> sessions) override;
  void setProviderHealth(const std::string& provider, std::string text) override;
  void setBackendNotice(std::string text) override;
  bool isHookInstalled(std::string_view provider) const override;
  std::map<std::string, std::string> liveRecentChatPreviews() const override;
  void setLiveRecentChatPreviews(std::map<std::string, std::string> previews) override;
  void setHelperFailureSummary(intake::HelperFailureSummary summary) override;
  std::vector<std::string> codexRetryInspectionSessionIDs() const override;
  void observeCodexTurnSnapshots(const std::vector<catalogs::CodexTurnSnapshot>& snapshots) override;
  std::vector<std::string> queuedCodexRetrySessionIDs() const override;
  bool isCodexRetryQueued(const std::string& sessionID) const override;
  void markCodexRetrySubmitted(const std::string& sessionID, const std::string& turnID) override;
  void finishCodexRetry(const std::string& sessionID, const catalogs::CodexEmptyRetryResult& result) override;
  void markCodexRetryUnavailable(const std::string& sessionID, const std::string& message) override;
  void updateDesktopFollowTargets() override;
  void announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent& event) override;

 private:
  // Const does not pass through a reference, so the const methods still reach the store as a
  // mutable object.
  state::AppState& store_;
  Links links_;
};

}  // namespace velmoran::backend
