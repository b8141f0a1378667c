/*
 * Passes each call of the catalog loops on to the part of the state object that holds the data, or
 * to one of the functions given at construction. Session lists and chat previews are returned by
 * value, so a loop works on a copy and its changes reach the state only through the matching
 * setter. Nothing is cached here, so each query asks the state again.
 */
#include "backend/store_catalog_host.h"

#include "state/app_state.h"

namespace velmoran::backend {

StoreCatalogHost::StoreCatalogHost(state::AppState& store, Links links) : store_(store), links_(std::move(links)) {}

// Asks the function again on each call instead of keeping the pointer. With no function given the
// answer is null, so callers must test it.
ledger::SQLiteStore* StoreCatalogHost::backendStore() { return links_.ledger ? links_.ledger() : nullptr; }

std::vector<ledger::AgentSession> StoreCatalogHost::liveSessions() const { return store_.live().sessions().get(); }

// The list is taken by value and moved on, so a caller that is done with its own can move it in
// without a copy.
void StoreCatalogHost::restoreLiveSessions(std::vector<ledger::AgentSession> sessions) {
  store_.live().restore(std::move(sessions));
}

void StoreCatalogHost::setProviderHealth(const std::string& provider, std::string text) {
  store_.connections().setProviderHealth(provider, std::move(text));
}

void StoreCatalogHost::setBackendNotice(std::string text) { store_.setBackendNotice(std::move(text)); }

bool StoreCatalogHost::isHookInstalled(std::string_view provider) const {
  return store_.connections().installed(provider).get();
}

std::map<std::string, std::string> StoreCatalogHost::liveRecentChatPreviews() const {
  return store_.live().recentChatPreviews().get();
}

void StoreCatalogHost::setLiveRecentChatPreviews(std::map<std::string, std::string> previews) {
  store_.live().setRecentChatPreviews(std::move(previews));
}

void StoreCatalogHost::setHelperFailureSummary(intake::HelperFailureSummary summary) {
  store_.setHelperFailureSummary(std::move(summary));
}

std::vector<std::string> StoreCatalogHost::codexRetryInspectionSessionIDs() const {
  return store_.live().codexRetryInspectionSessionIDs();
}

void StoreCatalogHost::observeCodexTurnSnapshots(const std::vector<catalogs::CodexTurnSnapshot>& snapshots) {
  store_.retryQueue().observeTurnSnapshots(snapshots);
}

std::vector<std::string> StoreCatalogHost::queuedCodexRetrySessionIDs() const {
  return store_.retryQueue().queuedSessionIDs();
}

// False covers two cases: no record for the session, and a record in a state other than Queued.
bool StoreCatalogHost::isCodexRetryQueued(const std::string& sessionID) const {
  const auto& records = store_.retryQueue().records().get();
  const auto it = records.find(sessionID);
  return it != records.end() && it->second.state == state::CodexRetryQueueState::Queued;
}

// The queued state is not tested here; a caller that needs it asks isCodexRetryQueued() first.
void StoreCatalogHost::markCodexRetrySubmitted(const std::string& sessionID, const std::string& turnID) {
  store_.retryQueue().markSubmitted(sessionID, turnID);
}

void StoreCatalogHost::finishCodexRetry(const std::string& sessionID, const catalogs::CodexEmptyRetryResult& result) {
  store_.retryQueue().finish(sessionID, result);
}

void StoreCatalogHost::markCodexRetryUnavailable(const std::string& sessionID, const std::string& message) {
  store_.retryQueue().markUnavailable(sessionID, message);
}

void StoreCatalogHost::updateDesktopFollowTargets() {
  // Calling an empty std::function throws std::bad_function_call, so the test is what makes this
  // link optional.
  if (links_.updateDesktopFollowTargets) links_.updateDesktopFollowTargets();
}

void StoreCatalogHost::announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent& event) {
  if (links_.announceStateChange) links_.announceStateChange(session, event);
}

}  // namespace velmoran::backend
