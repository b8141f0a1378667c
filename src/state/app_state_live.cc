// The live session model: session lists, task cards, restoring the session
// list, retention and the user's session actions.
#include <algorithm>
#include <unordered_set>

#include "ledger/agent_event_validator.h"
#include "platform/sha256.h"
#include "state/app_state.h"
#include "state/task_auto_hide_policy.h"

namespace velmoran::state {

using ledger::AgentSession;
using ledger::AgentSessionState;

namespace {

// Failed counts as active here, so a failed session can still be opened through openLiveSession.
// Detected, completed, cancelled and closed sessions do not count.
bool isActiveState(AgentSessionState state) {
  switch (state) {
    case AgentSessionState::Working:
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan:
    case AgentSessionState::Failed:
      return true;
    default:
      return false;
  }
}

// Live mode lasts while some root session got past merely being detected.
bool hasActiveRoot(const std::vector<AgentSession>& sessions) {
  // Sub-agents are left out: a list with a merely detected root and a working child is not live.
  return std::any_of(sessions.begin(), sessions.end(), [](const AgentSession& session) {
    return !session.parentSessionID && session.state != AgentSessionState::Detected;
  });
}

// The three waiting states share one card status; the card's interaction tells them apart.
// Cancelled and closed are merged as well.
TaskStatus cardStatus(AgentSessionState state) {
  switch (state) {
    case AgentSessionState::Detected: return TaskStatus::Idle;
    case AgentSessionState::Working: return TaskStatus::Working;
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan: return TaskStatus::Waiting;
    case AgentSessionState::Completed: return TaskStatus::Completed;
    case AgentSessionState::Failed: return TaskStatus::Failed;
    case AgentSessionState::Cancelled:
    case AgentSessionState::Closed: return TaskStatus::Cancelled;
  }
  // Reached only by a value outside the enumerators above.
  return TaskStatus::Idle;
}

// Made for display when no matching interaction is recorded. It has no request ID and is not
// stored with the recorded interactions.
CardInteraction placeholderInteraction(InteractionKind kind, std::string title, std::string prompt) {
  CardInteraction interaction;
  interaction.kind = kind;
  interaction.title = std::move(title);
  interaction.prompt = std::move(prompt);
  interaction.delivery = DeliveryState::Idle;
  return interaction;
}

}  // namespace

// ---------------------------------------------------------------- index

void AppState::rebuildLiveIndex(const std::vector<AgentSession>& sessions) {
  // Everything is built in a local index and moved in at the end. Positions in it refer to the
  // given list, so the index has to be rebuilt whenever sessions are added, removed or reordered.
  LiveIndex index;
  index.ids.reserve(sessions.size());
  for (const auto& session : sessions) index.ids.push_back(session.id());
  index.firstByID.reserve(sessions.size());
  // The first position wins for a repeated ID. For the IDs a, b, a the map holds a at 0 and b at
  // 1, and its size 2 against 3 sessions sets repeatedIDs.
  for (std::size_t i = 0; i < sessions.size(); ++i) index.firstByID.try_emplace(index.ids[i], i);
  index.repeatedIDs = index.firstByID.size() != sessions.size();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i].parentSessionID) continue;
    // Children are grouped by their parent's ID even when that parent is not in the list. Such a
    // group exists, but no session points to it in childListOfSession.
    auto [it, added] =
        index.childListByKey.try_emplace(sessions[i].provider + ":" + *sessions[i].parentSessionID, index.childLists.size());
    if (added) index.childLists.emplace_back();
    index.childLists[it->second].push_back(i);
  }
  // -1 stands for a session without children, which forEachDescendant takes as nothing to walk.
  index.childListOfSession.assign(sessions.size(), -1);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (const auto it = index.childListByKey.find(index.ids[i]); it != index.childListByKey.end()) {
      index.childListOfSession[i] = static_cast<std::ptrdiff_t>(it->second);
    }
  }
  index_ = std::move(index);
  // One mark per child list, all zero. The first walk raises the stamp to 1, so no list starts out
  // as already seen.
  walkSeen_.assign(index_.childLists.size(), 0);
  walkStamp_ = 0;
  // The retention starts follow once the refresh has settled the terminal dates.
}

// Fills the start of each session's retention count by position: the recorded terminal date, or
// else the last activity. It must run again whenever the list or the dates change, or the
// positions and values no longer match.
void AppState::refreshRetentionStarts() {
  const auto& sessions = liveSessions_.get();
  const auto& dates = liveTerminalDates_.get();
  index_.retentionStart.resize(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto it = dates.empty() ? dates.end() : dates.find(index_.ids[i]);
    index_.retentionStart[i] = it == dates.end() ? sessions[i].lastActivityAt : it->second;
  }
}

std::optional<std::size_t> AppState::indexOf(std::string_view id) const {
  const auto it = index_.firstByID.find(id);
  return it == index_.firstByID.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

// The pointer leads into liveSessions_, so it must not be kept across a change of that list.
const AgentSession* AppState::findLiveSession(std::string_view id) const {
  const auto index = indexOf(id);
  return index ? &liveSessions_.get()[*index] : nullptr;
}

// Looks up the group by ID, so it also finds children whose parent has no entry of its own.
std::ptrdiff_t AppState::childListOf(const std::string& id) const {
  const auto it = index_.childListByKey.find(id);
  return it == index_.childListByKey.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

template <typename F>
void AppState::forEachDescendant(std::ptrdiff_t childList, F&& visit) const {
  // Every child found under a session's key has that session's provider, so
  // walking child lists by the children's own ids is the walk by session
  // identifier under the starting provider. Marking expanded lists with a
  // stamp ends cycles without a set per walk.
  if (childList < 0) return;
  // When the counter wraps to 0, old marks could equal new stamps. Clearing them and going on from
  // 1 keeps each walk distinct.
  if (++walkStamp_ == 0) {
    std::fill(walkSeen_.begin(), walkSeen_.end(), 0);
    walkStamp_ = 1;
  }
  // The stack and the marks are shared between walks, so a visit callback must not start another
  // walk.
  walkStack_.clear();
  walkStack_.push_back(childList);
  while (!walkStack_.empty()) {
    const std::ptrdiff_t list = walkStack_.back();
    walkStack_.pop_back();
    auto& seen = walkSeen_[static_cast<std::size_t>(list)];
    // A list reached twice is expanded once. If a and b name each other as parent, both lists are
    // visited and the walk then ends.
    if (seen == walkStamp_) continue;
    seen = walkStamp_;
    for (std::size_t child : index_.childLists[static_cast<std::size_t>(list)]) {
      visit(child);
      if (const auto next = index_.childListOfSession[child]; next >= 0) walkStack_.push_back(next);
    }
  }
}

// ---------------------------------------------------------------- lists

std::vector<AgentSession> AppState::allLiveRootSessions() const {
  std::vector<AgentSession> roots;
  for (const auto& session : liveSessions_.get()) {
    if (!session.parentSessionID) roots.push_back(session);
  }
  return roots;
}

// Decides whether a root appears in the list. Ignored, hidden and auto-hidden override everything
// else, even a pin; after them, an active, pinned, explicitly restored or terminal state is
// enough.
bool AppState::isShownRootAt(std::size_t index) const {
  const AgentSession& session = liveSessions_.get()[index];
  if (session.parentSessionID) return false;
  if (session.isIgnored || session.isHidden) return false;
  const std::string& id = index_.ids[index];
  if (liveAutoHiddenSessionIDs_->contains(id)) return false;
  if (isActiveState(session.state) || session.isPinned || liveExplicitlyRestoredSessionIDs_->contains(id) ||
      TaskAutoHidePolicy::isTerminalCandidate(session.state)) {
    return true;
  }
  // Only detected: shown while a sub-agent below it is still doing something.
  const auto& sessions = liveSessions_.get();
  bool active = false;
  forEachDescendant(index_.childListOfSession[index], [&](std::size_t child) {
    if (!TaskAutoHidePolicy::isTerminalCandidate(sessions[child].state)) active = true;
  });
  return active;
}

std::vector<std::size_t> AppState::shownRootIndices() const {
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < liveSessions_->size(); ++i) {
    if (isShownRootAt(i)) roots.push_back(i);
  }
  return roots;
}

// Stops at the first match instead of building the whole list of shown roots.
std::optional<std::string> AppState::firstShownRootID() const {
  for (std::size_t i = 0; i < liveSessions_->size(); ++i) {
    if (isShownRootAt(i)) return index_.ids[i];
  }
  return std::nullopt;
}

bool AppState::isShownRootID(const std::string& id) const {
  // With unique IDs one lookup settles the question; the scan below is needed just for repeated
  // ones.
  if (!index_.repeatedIDs) {
    const auto index = indexOf(id);
    return index && isShownRootAt(*index);
  }
  // Any entry with that id counts, as a search of the shown list would.
  for (std::size_t i = 0; i < liveSessions_->size(); ++i) {
    if (index_.ids[i] == id && isShownRootAt(i)) return true;
  }
  return false;
}

// Climbs from a session to its root. The result is empty if the ID or a parent along the way is
// not in the list, so a child without its parent has no root.
std::optional<std::size_t> AppState::rootIndexOf(std::string_view id) const {
  const auto& sessions = liveSessions_.get();
  auto index = indexOf(id);
  // A parent chain longer than the list is a cycle.
  for (std::size_t steps = 0; index && steps <= sessions.size(); ++steps) {
    const AgentSession& session = sessions[*index];
    if (!session.parentSessionID) return index;
    index = indexOf(session.provider + ":" + *session.parentSessionID);
  }
  return std::nullopt;
}

// Returns copies, which stay valid when the live list changes later.
std::vector<AgentSession> AppState::liveRootSessions() const {
  std::vector<AgentSession> roots;
  for (std::size_t i : shownRootIndices()) roots.push_back(liveSessions_.get()[i]);
  return roots;
}

std::vector<AgentSession> AppState::ignoredLiveRootSessions() const {
  std::vector<AgentSession> roots;
  for (const auto& session : liveSessions_.get()) {
    if (!session.parentSessionID && session.isIgnored) roots.push_back(session);
  }
  return roots;
}

std::vector<AgentSession> AppState::hiddenLiveRootSessions() const {
  std::vector<AgentSession> roots;
  for (const auto& session : liveSessions_.get()) {
    // An ignored session is left to ignoredLiveRootSessions even if it is hidden too, so it is not
    // listed twice.
    if (!session.parentSessionID && session.isHidden && !session.isIgnored) roots.push_back(session);
  }
  // Sessions beyond detected come first, then pinned ones, then the latest activity. A pinned but
  // merely detected session therefore still follows an unpinned completed one.
  std::stable_sort(roots.begin(), roots.end(), [](const AgentSession& a, const AgentSession& b) {
    const bool aDetected = a.state == AgentSessionState::Detected;
    const bool bDetected = b.state == AgentSessionState::Detected;
    if (aDetected != bDetected) return !aDetected;
    if (a.isPinned != b.isPinned) return a.isPinned;
    return a.lastActivityAt > b.lastActivityAt;
  });
  return roots;
}

// Returns the bare session IDs, without the provider prefix that the keys in this class carry.
std::vector<std::string> AppState::codexRetryInspectionSessionIDs() const {
  std::vector<std::string> ids;
  const auto& sessions = liveSessions_.get();
  for (std::size_t i : shownRootIndices()) {
    const AgentSession& session = sessions[i];
    if (session.provider == "codex" && !session.isHidden &&
        (session.state == AgentSessionState::Working || session.state == AgentSessionState::Failed)) {
      ids.push_back(session.sessionID);
    }
  }
  return ids;
}

// Hands out a copy, so callers may change the list or the selection while they go on using it.
std::optional<AgentSession> AppState::selectedLiveSession() const {
  if (!selectedLiveSessionID_.get()) return std::nullopt;
  const AgentSession* session = findLiveSession(*selectedLiveSessionID_.get());
  return session ? std::optional<AgentSession>(*session) : std::nullopt;
}

std::optional<std::string> AppState::selectedLiveRecentChatPreview() const {
  const auto session = selectedLiveSession();
  return session ? recentChatPreview(*session) : std::nullopt;
}

std::optional<std::string> AppState::recentChatPreview(const AgentSession& session) const {
  const auto it = liveRecentChatPreviews_->find(session.id());
  return it == liveRecentChatPreviews_->end() ? std::nullopt : std::optional<std::string>(it->second);
}

void AppState::setLiveRecentChatPreviews(SessionKeyMap<std::string> previews) {
  liveRecentChatPreviews_.set(std::move(previews));
}

// ---------------------------------------------------------------- cards

Uuid AppState::stableUUID(std::string_view text) {
  const std::string h = Sha256::hex(text);
  // Digits 0 to 11 of the hash fill the first two groups. Digit 12 gives way to the fixed version
  // digit 4, and "a" sets the variant bits, leaving 3 + 3 + 12 digits from positions 13, 16 and
  // 19.
  const std::string form = h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(16, 3) +
                           "-" + h.substr(19, 12);
  if (auto id = Uuid::parse(form)) return *id;
  return Uuid::random();
}

// Chooses what the card shows as its interaction. The session state leads: a recorded interaction
// counts while waiting only if its kind fits that state, otherwise a placeholder stands in.
std::optional<CardInteraction> AppState::liveInteraction(const AgentSession& session) const {
  const auto& interactions = interactions_->live().get();
  const auto it = interactions.find(session.id());
  const CardInteraction* recorded = it == interactions.end() ? nullptr : &it->second;
  switch (session.state) {
    case AgentSessionState::WaitingQuestion:
      if (recorded && recorded->kind == InteractionKind::Question) return *recorded;
      return placeholderInteraction(InteractionKind::Question, "等待原工具输入", "原工具正在等待你的回答。");
    case AgentSessionState::WaitingApproval:
      if (recorded && recorded->kind == InteractionKind::Approval) return *recorded;
      return placeholderInteraction(InteractionKind::Approval, "一次性审批请求",
                                    session.providerDisplayName() + " 正在等待工具批准。");
    case AgentSessionState::WaitingPlan:
      return placeholderInteraction(InteractionKind::Plan, "等待原工具处理计划", "请在原工具处理此计划。");
    default:
      // The outcome of an answer stays visible after the agent moved on.
      if (recorded && recorded->delivery != DeliveryState::Idle) return *recorded;
      return std::nullopt;
  }
}

// Builds the whole card from the session record, the running tool, the direct children and the
// interaction. It changes no state, so it can be called as often as needed.
TaskCard AppState::makeTask(const AgentSession& session) const {
  const std::string id = session.id();
  const std::string display = session.providerDisplayName();
  TaskCard card;
  card.status = cardStatus(session.state);
  if (const auto tool = activeToolNames_->find(id); tool != activeToolNames_->end()) {
    card.toolActivities.push_back(
        {stableUUID(id + ":tool:" + tool->second), tool->second, "进行中", display + " 工具调用"});
  }
  // Only direct children become agents on the card; deeper sub-agents affect retention but are not
  // listed.
  if (const std::ptrdiff_t list = childListOf(id); list >= 0) {
    const auto& sessions = liveSessions_.get();
    for (std::size_t index : index_.childLists[static_cast<std::size_t>(list)]) {
      const AgentSession& child = sessions[index];
      // The ID joins parent and child IDs, so it does not depend on the child's place in the list.
      card.agents.push_back({stableUUID(id + ":agent:" + index_.ids[index]), child.agentType.value_or(display + " 子 Agent"),
                             cardStatus(child.state),
                             child.lastToolName.value_or(std::string(ledger::rawValue(child.state)))});
    }
  }
  card.interaction = liveInteraction(session);
  if (session.errorCode) card.failureReason = display + " 报告任务失败（" + *session.errorCode + "）";
  card.project = session.projectName.value_or(display);
  card.title = session.title;
  card.source = display;
  card.model = session.modelName.value_or("未提供");
  card.thinking = "未提供";
  card.elapsed = "—";
  // Completed shows 1.0; every other status, failed and cancelled included, shows 0.5.
  card.progress = card.status == TaskStatus::Completed ? 1.0 : 0.5;
  card.isPinned = session.isPinned;
  card.simulated = false;
  return card;
}

void AppState::rebuildSelectedCard() {
  // Without a selected session the old card stays, as the callers decide about its visibility.
  if (const auto selected = selectedLiveSession()) task_.set(makeTask(*selected));
}

// Changes just the interaction of the card on show and leaves tool, agents and title as they are.
void AppState::replaceSelectedCardInteraction(const std::string& key) {
  if (selectedLiveSessionID_.get() != key) return;
  if (const auto selected = selectedLiveSession()) {
    task_.mutate([&](TaskCard& card) { card.interaction = liveInteraction(*selected); });
  }
}

// ---------------------------------------------------------------- restoring

bool AppState::hasPendingInteraction(const std::string& id) const {
  const auto& interactions = interactions_->live().get();
  if (interactions.empty()) return false;
  const auto it = interactions.find(id);
  return it != interactions.end() && it->second.delivery == DeliveryState::Submitted;
}

// Takes over a fresh session list. The order matters: filter and cap, rebuild the index, compare
// with the old list, store the new one, settle the terminal dates, and only then decide on live
// mode, hiding, selection and card.
void AppState::restoreLiveSessions(std::vector<AgentSession> sessions) {
  // An ignored session the user opened stays selected only until the next refresh.
  openedIgnoredSessionID_.reset();
  const bool wasLive = isLiveMode_.get();

  // Filtering comes before the limit, so unsupported providers do not use up places.
  std::erase_if(sessions, [](const AgentSession& session) {
    return !ledger::AgentEventValidator::isSupportedProvider(session.provider);
  });
  if (sessions.size() > kMaxLiveSessions) {
    // This keeps the front of the list, so the sessions must arrive with the most recent activity
    // first.
    sessions.resize(kMaxLiveSessions);
    // The notice appears when the limit is first exceeded and not on each refresh after that.
    // Falling back below it arms the notice again.
    if (!liveSessionsCapped_) {
      notice_.set("实时会话超过 " + std::to_string(kMaxLiveSessions) + " 个，岛上只保留最近活动的 " +
                  std::to_string(kMaxLiveSessions) + " 个；全部记录仍在本机账本中");
    }
    liveSessionsCapped_ = true;
  } else {
    liveSessionsCapped_ = false;
  }
  // The user's own choice wins over the flag in the record, which may not reflect it yet.
  if (const auto& overrides = liveIgnoreOverrides_.get(); !overrides.empty()) {
    for (auto& session : sessions) {
      if (const auto it = overrides.find(session.id()); it != overrides.end()) session.isIgnored = it->second;
    }
  }

  // The previous records by id, the later entry winning on a repeated id.
  const std::vector<std::string> previousIDs = std::move(index_.ids);
  const std::vector<AgentSession>& old = liveSessions_.get();
  // The keys are views into previousIDs, which therefore has to outlive this map.
  std::unordered_map<std::string_view, std::size_t> previous;
  previous.reserve(previousIDs.size());
  for (std::size_t i = 0; i < previousIDs.size() && i < old.size(); ++i) previous.insert_or_assign(previousIDs[i], i);

  // The index first: observers of the sessions may already ask for roots.
  rebuildLiveIndex(sessions);
  // Only what differs from the previous list is looked at again: a new or
  // changed record, and the parent a session left or was removed from.
  struct Changed {
    std::size_t index;
    std::optional<PreviousRecord> previous;
  };
  std::vector<Changed> changed;
  bool anyRemoved = false;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto it = previous.find(index_.ids[i]);
    if (it == previous.end()) {
      changed.push_back({i, std::nullopt});
      continue;
    }
    const AgentSession& before = old[it->second];
    if (before == sessions[i]) continue;
    // State and revision are copied now because old refers to the stored list, whose contents are
    // replaced further down.
    changed.push_back({i, PreviousRecord{before.state, before.revision}});
    // The former parent may now have an earlier deadline without this child. The new parent needs
    // no mark, since marking the session itself leads up to its present root.
    if (before.parentSessionID && before.parentSessionID != sessions[i].parentSessionID) {
      markRetentionDirty(before.provider + ":" + *before.parentSessionID);
    }
  }
  for (std::size_t i = 0; i < previousIDs.size() && i < old.size(); ++i) {
    if (index_.firstByID.contains(previousIDs[i])) continue;
    anyRemoved = true;
    // A removed session must not keep a deadline, or the timer would wake for it.
    planRetention(previousIDs[i], std::nullopt);
    if (old[i].parentSessionID) markRetentionDirty(old[i].provider + ":" + *old[i].parentSessionID);
  }
  // From here on old shows the new list, so everything needed from the previous one has been taken
  // by now.
  liveSessions_.set(std::move(sessions));
  const auto& all = liveSessions_.get();
  // A list seen outside live mode, or after the plan was dropped, is taken
  // whole, as the bookkeeping was cleared with it.
  const bool whole = !wasLive || !retentionPlan_.valid;

  // Changed in place and announced once each, so observers hear of each set
  // at most once per refresh.
  const auto present = [this](const std::string& id) { return index_.firstByID.contains(id); };
  RetentionBook book{liveAutoHiddenSessionIDs_.edit(), liveAutoHideDismissedSessionIDs_.edit(),
                     liveTerminalDates_.edit()};
  SessionKeySet& restored = liveExplicitlyRestoredSessionIDs_.edit();
  bool restoredChanged = false;
  // Entries can go stale only when a session disappears, so an ordinary refresh skips these
  // passes.
  if (anyRemoved) {
    book.autoHiddenChanged = std::erase_if(book.autoHidden, [&](const std::string& id) { return !present(id); }) > 0;
    book.dismissedChanged = std::erase_if(book.dismissed, [&](const std::string& id) { return !present(id); }) > 0;
    book.terminalDatesChanged =
        std::erase_if(book.terminalDates, [&](const auto& entry) { return !present(entry.first); }) > 0;
    restoredChanged = std::erase_if(restored, [&](const std::string& id) { return !present(id); }) > 0;
  }
  if (whole) {
    // Every session, with its previous record when it had one.
    std::vector<std::optional<PreviousRecord>> records(all.size());
    // Puts the previous records in list order; an empty place means the session is either new or
    // unchanged, which the loop below tells apart.
    for (const Changed& c : changed) records[c.index] = c.previous;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const PreviousRecord* record = records[i] ? &*records[i] : nullptr;
      std::optional<PreviousRecord> unchanged;
      if (!record && previous.contains(index_.ids[i])) {
        // Unchanged records are their own previous record.
        unchanged = PreviousRecord{all[i].state, all[i].revision};
        record = &*unchanged;
      }
      updateTerminalDate(all[i], index_.ids[i], record, book);
    }
  } else {
    // Unchanged sessions are skipped, so the cost follows the number of changes.
    for (const Changed& c : changed) {
      updateTerminalDate(all[c.index], index_.ids[c.index], c.previous ? &*c.previous : nullptr, book);
      markRetentionDirty(index_.ids[c.index]);
    }
    // What a user action marked on an active session lasts until the next
    // refresh, as for a changed one.
    book.dismissedChanged |= std::erase_if(book.dismissed, [&](const std::string& id) {
      const auto index = indexOf(id);
      return index && !TaskAutoHidePolicy::isTerminalCandidate(all[*index].state);
    }) > 0;
  }
  if (book.autoHiddenChanged) liveAutoHiddenSessionIDs_.changed();
  if (book.dismissedChanged) liveAutoHideDismissedSessionIDs_.changed();
  if (restoredChanged) liveExplicitlyRestoredSessionIDs_.changed();
  if (book.terminalDatesChanged) liveTerminalDates_.changed();
  // Needs both the new list and the settled dates, and the evaluation below reads its result.
  refreshRetentionStarts();

  const bool live = hasActiveRoot(all);
  // Demo mode goes off before live mode comes on, so observers do not see both on at once.
  if (live) isDemoMode_.set(false);
  isLiveMode_.set(live);

  // Without live sessions the retention bookkeeping is dropped as a whole. A demo card keeps its
  // visibility; outside the demo there is nothing left to show.
  if (!live) {
    selectedLiveSessionID_.set(std::nullopt);
    if (!isDemoMode_.get()) {
      isTaskVisible_.set(false);
      isTaskIgnored_.set(false);
    }
    retentionTimer_.cancel();
    retentionTimerDue_.reset();
    retentionPlan_ = {};
    retentionDirty_.clear();
    liveAutoHiddenSessionIDs_.set({});
    liveAutoHideDismissedSessionIDs_.set({});
    liveTerminalDates_.set({});
    // The dates were just cleared, so the starts fall back to the last activity.
    refreshRetentionStarts();
    return;
  }

  // Also settles the selection on a shown root.
  if (whole) {
    evaluateAutoHide(now());
  } else {
    evaluateAutoHideChanges(now());
  }
  // Read after the evaluation, which may have moved the selection.
  const auto selected = selectedLiveSession();
  if (!selected) {
    isTaskVisible_.set(false);
    isTaskIgnored_.set(false);
    replanRetention();
    return;
  }
  // The evaluation builds a card when the selection changes, or when auto-hide is off. The
  // selected record itself may have changed, so the card is built here in any case.
  task_.set(makeTask(*selected));
  const std::string id = selected->id();
  // A selected session that cannot be hidden now loses leftover marks. The update reports whether
  // something was erased, so an unchanged set marks nothing for another look.
  if (!canAutoHideAt(*indexOf(id))) {
    if (liveAutoHiddenSessionIDs_.update([&](SessionKeySet& ids) { return ids.erase(id) > 0; })) markRetentionDirty(id);
    if (liveAutoHideDismissedSessionIDs_.update([&](SessionKeySet& ids) { return ids.erase(id) > 0; })) {
      markRetentionDirty(id);
    }
  }
  isTaskVisible_.set(!selected->isHidden && !selected->isIgnored && !liveAutoHiddenSessionIDs_->contains(id));
  isTaskIgnored_.set(selected->isIgnored);
  // Settles what was marked just above and arms the timer for the earliest deadline.
  replanRetention();
}

// Keeps the date from which a terminal session's retention counts. Changes go into the book with a
// flag, so the caller can announce each set once.
void AppState::updateTerminalDate(const AgentSession& session, const std::string& id,
                                        const PreviousRecord* previous, RetentionBook& book) const {
  if (!TaskAutoHidePolicy::isTerminalCandidate(session.state)) {
    // Active again: it loses its count, its auto-hide state and its dismissal.
    if (!book.terminalDates.empty() && book.terminalDates.erase(id) > 0) book.terminalDatesChanged = true;
    if (!book.autoHidden.empty() && book.autoHidden.erase(id) > 0) book.autoHiddenChanged = true;
    if (!book.dismissed.empty() && book.dismissed.erase(id) > 0) book.dismissedChanged = true;
    return;
  }
  // A terminal session keeps its date while its revision does not grow. If revision 7 was recorded
  // and 7 arrives again, the date stays; revision 8 has it worked out anew.
  if (previous && TaskAutoHidePolicy::isTerminalCandidate(previous->state) && previous->revision >= session.revision &&
      book.terminalDates.contains(id)) {
    return;
  }
  // A session the ledger marked stale counts from when the store first saw it
  // ended, not from its last (long past) activity.
  const Instant date = session.isStaleNoActivity() ? now() : session.lastActivityAt;
  const auto [it, added] = book.terminalDates.try_emplace(id, date);
  if (!added && it->second == date) return;
  it->second = date;
  book.terminalDatesChanged = true;
}

// ---------------------------------------------------------------- retention

bool AppState::canAutoHideAt(std::size_t index) const {
  const auto& sessions = liveSessions_.get();
  const AgentSession& session = sessions[index];
  if (!TaskAutoHidePolicy::isTerminalCandidate(session.state)) return false;  // spares the walk
  walkStates_.clear();
  forEachDescendant(index_.childListOfSession[index],
                    [&](std::size_t child) { walkStates_.push_back(sessions[child].state); });
  return TaskAutoHidePolicy::canAutoHide(session, hasPendingInteraction(index_.ids[index]), walkStates_);
}

// The count runs from the latest end in the whole tree: a root that ended at 10:00 with a
// sub-agent that ended at 10:05 counts from 10:05.
Instant AppState::retentionStartDateAt(std::size_t index) const {
  Instant latest = index_.retentionStart[index];
  forEachDescendant(index_.childListOfSession[index],
                    [&](std::size_t child) { latest = std::max(latest, index_.retentionStart[child]); });
  return latest;
}

double AppState::retentionDelaySeconds() const {
  // At least one minute applies: a setting of 0.5 gives 60 seconds, and 30 gives 1800.
  return std::max(preferences_.settings().completedRetentionMinutes.get(), 1.0) * 60.0;
}

// Sets, moves or, with an empty due, removes a root's deadline. The queue orders by time and
// dueByID finds the entry by ID, so both must change together.
void AppState::planRetention(const std::string& id, std::optional<Instant> due) {
  auto& plan = retentionPlan_;
  const auto it = plan.dueByID.find(id);
  if (it != plan.dueByID.end()) {
    if (due == it->second) return;
    // The queue entry contains the old time, so it has to be erased before that time is
    // overwritten.
    plan.queue.erase({it->second, id});
    if (!due) {
      plan.dueByID.erase(it);
      return;
    }
    it->second = *due;
  } else {
    if (!due) return;
    plan.dueByID.emplace(id, *due);
  }
  plan.queue.emplace(*due, id);
}

// Works out what should happen to one root at a given time. It updates the deadline itself, but
// returns the changes to the hidden and dismissed sets, so callers can apply them together.
AppState::RootRetention AppState::settleRoot(std::size_t index, Instant at, double delay,
                                                         const SessionKeySet& hidden, const SessionKeySet& dismissed) {
  const std::string& id = index_.ids[index];
  RootRetention settled;
  // A root that may not be hidden, for instance because it became active again, loses both marks
  // and its deadline.
  if (!canAutoHideAt(index)) {
    settled.unhide = hidden.contains(id);
    settled.undismiss = dismissed.contains(id);
    planRetention(id, std::nullopt);
    return settled;
  }
  // The user brought this root back, so it stays on show without a deadline until the mark is
  // removed.
  if (dismissed.contains(id)) {
    planRetention(id, std::nullopt);
    return settled;
  }
  // With a start of 10:00 and a delay of 1800 seconds, the root is queued when looked at by 10:20
  // and hidden from 10:30 on.
  const Instant due = retentionStartDateAt(index).plusSeconds(delay);
  if (hidden.contains(id)) {
    if (at >= due) {  // stays hidden
      planRetention(id, std::nullopt);
      return settled;
    }
    settled.unhide = true;  // its count restarted
  }
  // An ignored root gets neither a deadline nor the auto-hidden mark, as being ignored already
  // keeps it out of the list.
  if (liveSessions_.get()[index].isIgnored || at >= due) {
    settled.hide = !liveSessions_.get()[index].isIgnored;
    planRetention(id, std::nullopt);
    return settled;
  }
  planRetention(id, due);
  return settled;
}

// Keeps the selection if it is still shown, or else moves to the first shown root. The hidden set
// must be up to date before this call, because isShownRootID reads it.
void AppState::showSelectedOrFirstRoot(bool alwaysRebuildCard) {
  const std::optional<std::string> before = selectedLiveSessionID_.get();
  // An opened ignored session is not a shown root and would otherwise lose the selection at once.
  if (before && before == openedIgnoredSessionID_ && findLiveSession(*before)) return;
  if (!before || !isShownRootID(*before)) selectedLiveSessionID_.set(firstShownRootID());
  const auto selected = selectedLiveSession();
  if (!selected) {
    isTaskVisible_.set(false);
    isTaskIgnored_.set(false);
    return;
  }
  const std::string id = selected->id();
  // The card is rebuilt only for a new selection or on request, which spares the work when nothing
  // visible changed.
  if (alwaysRebuildCard || !before || *before != id) task_.set(makeTask(*selected));
  isTaskVisible_.set(!selected->isHidden && !selected->isIgnored && !liveAutoHiddenSessionIDs_->contains(id));
  isTaskIgnored_.set(selected->isIgnored);
}

// The full pass: throws the plan away and settles every root. It is used when single marks are not
// enough, such as after a user action or when no valid plan exists.
void AppState::evaluateAutoHide(Instant at) {
  retentionPlan_ = {};
  retentionDirty_.clear();
  if (!isLiveMode_.get()) return;
  if (!preferences_.settings().autoHideCompleted.get()) {
    // With auto-hide off, hidden roots come back. The plan stays invalid, so switching it on again
    // leads to another full pass.
    liveAutoHiddenSessionIDs_.set({});
    showSelectedOrFirstRoot(true);
    return;
  }
  const double delay = retentionDelaySeconds();
  const std::optional<std::string> selectedID = selectedLiveSessionID_.get();
  bool selectedCardHidden = false;
  // The loop works on copies, so observers see one finished change to each set.
  SessionKeySet hidden = liveAutoHiddenSessionIDs_.get();
  SessionKeySet dismissed = liveAutoHideDismissedSessionIDs_.get();
  const auto& sessions = liveSessions_.get();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].parentSessionID) continue;
    const std::string& id = index_.ids[i];
    const RootRetention settled = settleRoot(i, at, delay, hidden, dismissed);
    if (settled.unhide) hidden.erase(id);
    if (settled.undismiss) dismissed.erase(id);
    if (settled.hide) {
      hidden.insert(id);
      if (selectedID == id) selectedCardHidden = true;
    }
  }
  // From here on evaluateAutoHideChanges may build on this plan.
  retentionPlan_.valid = true;
  liveAutoHiddenSessionIDs_.set(std::move(hidden));
  liveAutoHideDismissedSessionIDs_.set(std::move(dismissed));
  showSelectedOrFirstRoot(false);
  if (selectedCardHidden) notice_.set("终止任务超过保留时间，已收起卡片");
}

// Looks again only at roots that were marked or fell due, and falls back to the full pass when
// there is no valid plan to build on.
void AppState::evaluateAutoHideChanges(Instant at) {
  if (!isLiveMode_.get()) return;
  if (!retentionPlan_.valid || !preferences_.settings().autoHideCompleted.get()) {
    evaluateAutoHide(at);
    return;
  }
  // The roots above what changed, and the roots that fell due.
  std::vector<std::size_t> roots;
  for (const std::string& id : retentionDirty_) {
    // A change in a sub-agent can move its root's deadline, so every mark is traced up to the
    // root.
    if (const auto root = rootIndexOf(id)) roots.push_back(*root);
  }
  retentionDirty_.clear();
  std::vector<std::string> gone;
  // The queue is sorted by time, so the loop ends at the first deadline still ahead.
  for (auto it = retentionPlan_.queue.begin(); it != retentionPlan_.queue.end() && it->first <= at; ++it) {
    if (const auto index = indexOf(it->second)) {
      roots.push_back(*index);
    } else {
      // Entries without a session are collected first, because planRetention erases from the queue
      // being walked here.
      gone.push_back(it->second);
    }
  }
  for (const std::string& id : gone) planRetention(id, std::nullopt);
  // A root that was both marked and due would appear twice; sorting brings the copies together so
  // it is settled once.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  const double delay = retentionDelaySeconds();
  const std::optional<std::string> selectedID = selectedLiveSessionID_.get();
  bool selectedCardHidden = false;
  std::vector<std::pair<std::size_t, RootRetention>> settled;
  for (std::size_t index : roots) {
    // A session in the queue may have gained a parent since its deadline was planned.
    if (liveSessions_.get()[index].parentSessionID) {
      planRetention(index_.ids[index], std::nullopt);  // no longer a root
      continue;
    }
    // All roots are settled against the sets as they stand, and the outcomes are applied
    // afterwards.
    settled.emplace_back(index, settleRoot(index, at, delay, liveAutoHiddenSessionIDs_.get(),
                                           liveAutoHideDismissedSessionIDs_.get()));
  }
  // The return value says whether the set really changed, and so whether there is anything to
  // announce.
  liveAutoHiddenSessionIDs_.update([&](SessionKeySet& hidden) {
    bool changed = false;
    for (const auto& [index, outcome] : settled) {
      const std::string& id = index_.ids[index];
      if (outcome.unhide) changed |= hidden.erase(id) > 0;
      if (outcome.hide) {
        changed |= hidden.insert(id).second;
        if (selectedID == id) selectedCardHidden = true;
      }
    }
    return changed;
  });
  liveAutoHideDismissedSessionIDs_.update([&](SessionKeySet& dismissed) {
    bool changed = false;
    for (const auto& [index, outcome] : settled) {
      if (outcome.undismiss) changed |= dismissed.erase(index_.ids[index]) > 0;
    }
    return changed;
  });
  showSelectedOrFirstRoot(false);
  if (selectedCardHidden) notice_.set("终止任务超过保留时间，已收起卡片");
}

// One timer serves all roots. It waits for the earliest deadline, and each time it fires the next
// one is armed.
void AppState::armRetentionTimer(Instant at) {
  if (!preferences_.settings().autoHideCompleted.get() || retentionPlan_.queue.empty()) {
    retentionTimer_.cancel();
    retentionTimerDue_.reset();
    return;
  }
  const Instant due = retentionPlan_.queue.begin()->first;
  // The same deadline with a running timer needs no restart, which matters because events call
  // this often.
  if (retentionTimerDue_ == due && retentionTimer_.isPending()) return;
  retentionTimer_.cancel();
  retentionTimerDue_ = due;
  double delay = due.secondsSince(at);
  // A deadline 600 seconds ahead gives a delay of 600. One already past gives 1 second, so an
  // overdue entry cannot make the timer fire in a tight loop.
  if (delay <= 0) delay = 1;
  retentionTimer_.start(delay, [this] {
    // Cleared before replanning, so the comparison in armRetentionTimer does not take the expired
    // deadline for a pending one.
    retentionTimerDue_.reset();
    replanRetention();
  });
}

// The light path after events and refreshes: settle what changed, then arm the timer, both with
// the same time.
void AppState::replanRetention() {
  if (!isLiveMode_.get()) {
    scheduleRetentionTimerIfNeeded();
    return;
  }
  const Instant at = now();
  evaluateAutoHideChanges(at);
  armRetentionTimer(at);
}

// In live mode this runs the full pass. For the demo it drops the live plan and gives the single
// card a timer of its own.
void AppState::scheduleRetentionTimerIfNeeded() {
  const auto& settings = preferences_.settings();
  if (isLiveMode_.get()) {
    const Instant at = now();
    evaluateAutoHide(at);
    armRetentionTimer(at);
    return;
  }
  retentionTimer_.cancel();
  retentionTimerDue_.reset();
  retentionPlan_ = {};
  retentionDirty_.clear();

  const TaskCard& card = task_.get();
  // A card without agents counts as done. The timer's callback uses the same check again.
  const auto allAgentsDone = [](const TaskCard& t) {
    return std::all_of(t.agents.begin(), t.agents.end(), [](const CardAgent& agent) {
      return agent.status == TaskStatus::Completed || agent.status == TaskStatus::Failed ||
             agent.status == TaskStatus::Cancelled;
    });
  };
  double minutes = 0;
  if (card.status == TaskStatus::Idle) {
    if (!settings.hideIslandWhenIdle.get()) return;
    minutes = settings.idleRetentionMinutes.get();
  } else if (card.status == TaskStatus::Completed || card.status == TaskStatus::Cancelled) {
    if (!settings.autoHideCompleted.get() || card.interaction || !allAgentsDone(card)) return;
    minutes = settings.completedRetentionMinutes.get();
  } else {
    // Working, waiting and failed demo cards get no timer and stay visible.
    return;
  }
  // Title and status are captured so the callback can tell whether the card is still the one the
  // timer was started for.
  retentionTimer_.start(
      std::max(minutes, 1.0) * 60.0, [this, title = card.title, status = card.status, allAgentsDone] {
        const TaskCard& now = task_.get();
        if (now.title != title || now.status != status || now.interaction) return;
        // The settings are read again, since the user may have changed them while the timer ran.
        if (status == TaskStatus::Idle && preferences_.settings().hideIslandWhenIdle.get()) {
          isTaskVisible_.set(false);
          notice_.set("空闲任务超过保留时间，已在模拟中收起");
        } else if (status != TaskStatus::Idle && preferences_.settings().autoHideCompleted.get() && allAgentsDone(now)) {
          isTaskVisible_.set(false);
          notice_.set("终止任务超过保留时间，已在模拟中收起");
        }
      });
}

// ---------------------------------------------------------------- actions

void AppState::mutateLiveSession(std::size_t index, const std::function<void(AgentSession&)>& change) {
  // Changes one record in place without rebuilding the index, so the change must not touch the
  // session's ID or parent.
  liveSessions_.mutate([&](std::vector<AgentSession>& sessions) { change(sessions[index]); });
  markRetentionDirty(index_.ids[index]);
}

// Selects one of the roots on show and ignores any other ID. The iterator points into a local
// copy, so it stays valid through the updates below.
void AppState::selectLiveSession(const std::string& id) {
  const auto roots = liveRootSessions();
  const auto it = std::find_if(roots.begin(), roots.end(), [&](const AgentSession& root) { return root.id() == id; });
  if (it == roots.end()) return;
  openedIgnoredSessionID_.reset();
  selectedLiveSessionID_.set(id);
  isLiveMode_.set(true);
  task_.set(makeTask(*it));
  liveAutoHiddenSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  isTaskVisible_.set(!it->isHidden && !it->isIgnored);
  isTaskIgnored_.set(false);
  scheduleRetentionTimerIfNeeded();
}

// Opens a root even if it is hidden, ignored or auto-hidden, provided its state is active.
void AppState::openLiveSession(const std::string& id) {
  const AgentSession* found = findLiveSession(id);
  if (!found || found->parentSessionID || !isActiveState(found->state)) return;
  if (found->isIgnored) {
    // Remembered so that showSelectedOrFirstRoot does not move the selection away from an ignored
    // session.
    openedIgnoredSessionID_ = id;
  } else {
    openedIgnoredSessionID_.reset();
  }
  selectedLiveSessionID_.set(id);
  isLiveMode_.set(true);
  // The selection is already set here, so this call treats the session as the selected one and
  // replans too.
  if (found->isHidden) setLiveSessionHidden(id, false);
  const AgentSession* session = findLiveSession(id);  // the hidden flag may have changed
  task_.set(makeTask(*session));
  liveAutoHiddenSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  // The dismissal mark keeps settleRoot from hiding again what the user has just opened.
  liveAutoHideDismissedSessionIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  // Set after the call to setLiveSessionHidden, which gives an ignored session an invisible card.
  isTaskVisible_.set(true);
  isTaskIgnored_.set(false);
  scheduleRetentionTimerIfNeeded();
}

// Applies the user's hide or show choice, reports it to the host and then repairs the marks, and
// the selection if it is affected.
void AppState::setLiveSessionHidden(const std::string& id, bool hidden) {
  const auto index = indexOf(id);
  if (!index) return;
  mutateLiveSession(*index, [hidden](AgentSession& session) { session.isHidden = hidden; });
  const AgentSession session = liveSessions_.get()[*index];
  host_->sessionHiddenChanged(session, hidden);
  const bool isSelected = selectedLiveSessionID_.get() == id;
  if (hidden) {
    if (openedIgnoredSessionID_ == id) openedIgnoredSessionID_.reset();
    // Hiding by hand replaces the automatic marks, so neither is left to act when the session is
    // shown again.
    liveAutoHiddenSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    liveAutoHideDismissedSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    if (!isSelected) return;
    // The record is already marked hidden, so the search passes over this session and finds the
    // next one.
    selectedLiveSessionID_.set(firstShownRootID());
    if (const auto next = selectedLiveSession()) {
      task_.set(makeTask(*next));
      isTaskVisible_.set(!next->isHidden && !next->isIgnored && !liveAutoHiddenSessionIDs_->contains(next->id()));
      isTaskIgnored_.set(next->isIgnored);
    } else {
      isTaskVisible_.set(false);
      isTaskIgnored_.set(false);
    }
    scheduleRetentionTimerIfNeeded();
    return;
  }
  // Bringing back an auto-hidden session also dismisses its auto-hiding; otherwise its expired
  // deadline would hide it again at the next evaluation.
  if (liveAutoHiddenSessionIDs_->contains(id)) {
    liveAutoHiddenSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    liveAutoHideDismissedSessionIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
    liveExplicitlyRestoredSessionIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  } else if (isActiveState(session.state)) {
    // An active session is shown because of its state and needs no restore mark. A merely detected
    // one does, or isShownRootAt could leave it out.
    liveExplicitlyRestoredSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  } else {
    liveExplicitlyRestoredSessionIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  }
  if (isSelected) {
    isTaskVisible_.set(!session.isIgnored);
    isTaskIgnored_.set(session.isIgnored);
    scheduleRetentionTimerIfNeeded();
  }
}

// Ends the ignoring of a session, selects it and shows its card unless it is also hidden.
void AppState::restoreIgnoredLiveSession(const std::string& id) {
  const auto index = indexOf(id);
  if (!index || !liveSessions_.get()[*index].isIgnored) return;
  mutateLiveSession(*index, [](AgentSession& session) { session.isIgnored = false; });
  openedIgnoredSessionID_.reset();
  // The override outlasts refreshes, so a record still carrying the old flag does not make the
  // session ignored again.
  liveIgnoreOverrides_.mutate([&](SessionKeyMap<bool>& overrides) { overrides[id] = false; });
  const AgentSession session = liveSessions_.get()[*index];
  host_->sessionIgnoredChanged(session, false);
  selectedLiveSessionID_.set(id);
  // Worked out from the list, because a merely detected root does not make live mode.
  isLiveMode_.set(hasActiveRoot(liveSessions_.get()));
  task_.set(makeTask(session));
  isTaskIgnored_.set(false);
  isTaskVisible_.set(!session.isHidden);
  liveAutoHiddenSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  // The two marks do different jobs: this one holds off auto-hiding, the next keeps a merely
  // detected session in the list.
  liveAutoHideDismissedSessionIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  liveExplicitlyRestoredSessionIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  scheduleRetentionTimerIfNeeded();
}

// Pins or unpins the card on show. In the demo only the card changes; in live mode the record, the
// marks and the host follow.
void AppState::togglePinnedState() {
  const auto selected = selectedLiveSession();
  if (isLiveMode_.get() && !selected) return;
  const bool pinned = !task_->isPinned;
  task_.mutate([pinned](TaskCard& card) { card.isPinned = pinned; });
  if (!isLiveMode_.get() || !selected) return;
  const std::string id = selected->id();
  if (const auto index = indexOf(id)) {
    mutateLiveSession(*index, [pinned](AgentSession& session) { session.isPinned = pinned; });
  }
  // Pinning brings the session back and keeps it from being auto-hidden. Unpinning removes that
  // protection, so a terminal session whose time is up may be hidden by the evaluation below.
  if (pinned) {
    liveAutoHiddenSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    liveAutoHideDismissedSessionIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  } else {
    liveAutoHideDismissedSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  }
  isTaskVisible_.set(!selected->isHidden && !selected->isIgnored && !liveAutoHiddenSessionIDs_->contains(id));
  scheduleRetentionTimerIfNeeded();
  // The session passed on was copied before the change, so the new pin state travels as a separate
  // argument.
  host_->sessionPinnedChanged(*selected, pinned);
}

}  // namespace velmoran::state
