// The live session model: session lists, task cards, restoring the session
// list, retention, the user's session actions and the work intervals.
#include "state/live_sessions.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "ledger/agent_event_validator.h"
#include "platform/clock.h"
#include "platform/sha256.h"
#include "state/interactions.h"
#include "state/island_reminders.h"
#include "state/preferences.h"
#include "state/state_host.h"
#include "state/task_auto_hide_policy.h"

namespace velmoran::state {

using ledger::AgentSession;
using ledger::AgentSessionState;

namespace {

// Failed counts as active because it still wants the user: such a root stays listed without
// needing a pin, and open() accepts it. Detected and the three finished states do not count.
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
  // A completed or cancelled root still counts, so live mode does not end just because the work
  // did. An empty list, or one with nothing but detected roots, gives false, and restore() then
  // clears the live bookkeeping.
  return std::any_of(sessions.begin(), sessions.end(), [](const AgentSession& session) {
    return !session.parentSessionID && session.state != AgentSessionState::Detected;
  });
}

// The three waiting states become one status; the card's interaction is what tells a question, an
// approval and a plan apart.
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
  // Reached when the value matches none of the cases above.
  return TaskStatus::Idle;
}

// Built for one card and not entered in the interactions map, so hasPendingInteraction(), which
// reads that map, does not count it.
CardInteraction placeholderInteraction(InteractionKind kind, std::string title, std::string prompt) {
  CardInteraction interaction;
  interaction.kind = kind;
  interaction.title = std::move(title);
  interaction.prompt = std::move(prompt);
  interaction.delivery = DeliveryState::Idle;
  return interaction;
}

// A settings slider's value: clamped, and the default when not finite.
double clampSetting(double value, double low, double high, double fallback) {
  // std::clamp would let a NaN through, since its comparisons are all false. An infinity also
  // takes the fallback and not the nearer limit: with limits 1 and 1440 and fallback 60, 2000
  // gives 1440 but infinity gives 60.
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, low, high);
}

}  // namespace

LiveSessions::LiveSessions(Scheduler& scheduler, Links links) : scheduler_(scheduler), links_(std::move(links)) {}

LiveSessions::~LiveSessions() = default;

Instant LiveSessions::now() const { return scheduler_.clock().now(); }

// ---------------------------------------------------------------- index

void LiveSessions::rebuildIndex(const std::vector<AgentSession>& sessions) {
  // Positions in the index mean positions in the list passed in, so that same list must go into
  // sessions_ before the two are used together. Built aside and moved in at the end.
  Index index;
  index.ids.reserve(sessions.size());
  for (const auto& session : sessions) index.ids.push_back(session.id());
  index.firstByID.reserve(sessions.size());
  // try_emplace keeps the first position of a repeated id, so a lookup by id answers with the
  // earliest entry.
  for (std::size_t i = 0; i < sessions.size(); ++i) index.firstByID.try_emplace(index.ids[i], i);
  // Fewer distinct ids than sessions means some id repeats: 5 sessions with 4 ids set the flag,
  // which sends isShownRootID() to its slower search.
  index.repeatedIDs = index.firstByID.size() != sessions.size();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i].parentSessionID) continue;
    // The list is keyed by the parent's id, whether or not that parent is itself in the sessions.
    // The value offered, childLists.size(), is the slot a new list is about to take, so the
    // emplace_back below must follow when the key was added.
    auto [it, added] =
        index.childListByKey.try_emplace(sessions[i].provider + ":" + *sessions[i].parentSessionID, index.childLists.size());
    if (added) index.childLists.emplace_back();
    index.childLists[it->second].push_back(i);
  }
  // Resolves each session's own id to its child list once, so a walk can go from position to
  // position without hashing strings. -1 means no children.
  index.childListOfSession.assign(sessions.size(), -1);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (const auto it = index.childListByKey.find(index.ids[i]); it != index.childListByKey.end()) {
      index.childListOfSession[i] = static_cast<std::ptrdiff_t>(it->second);
    }
  }
  index_ = std::move(index);
  // forEachDescendant indexes these marks by child list, so their count must match the new index.
  // Zero means not seen; the first walk after this uses stamp 1.
  walkSeen_.assign(index_.childLists.size(), 0);
  walkStamp_ = 0;
  // The retention starts follow once the refresh has settled the terminal dates.
}

// Lays out by position the instant each session's retention counts from, so the walk in
// retentionStartDateAt() needs no map lookup per child. It has to run again whenever the list or
// terminalDates_ changes, and before auto-hiding is evaluated. A session without a terminal date
// counts from its last activity.
void LiveSessions::refreshRetentionStarts() {
  const auto& sessions = sessions_.get();
  const auto& dates = terminalDates_.get();
  index_.retentionStart.resize(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto it = dates.empty() ? dates.end() : dates.find(index_.ids[i]);
    index_.retentionStart[i] = it == dates.end() ? sessions[i].lastActivityAt : it->second;
  }
}

// For a repeated id this is the first entry. The position is good until the next rebuildIndex().
std::optional<std::size_t> LiveSessions::indexOf(std::string_view id) const {
  const auto it = index_.firstByID.find(id);
  return it == index_.firstByID.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

// Points into the list held by sessions_, so do not keep it across a write to that list; open()
// looks its session up again after setHidden() for this reason.
const AgentSession* LiveSessions::find(std::string_view id) const {
  const auto index = indexOf(id);
  return index ? &sessions_.get()[*index] : nullptr;
}

// Finds children by the parent's id alone, so it also works for a session that is not in the list.
// -1 means none.
std::ptrdiff_t LiveSessions::childListOf(const std::string& id) const {
  const auto it = index_.childListByKey.find(id);
  return it == index_.childListByKey.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

// Calls visit with the position of each session below childList, at any depth; the starting
// session turns up only if a cycle leads back to it. Each session sits in one child list and a
// list is expanded once, so none is visited twice. The marks and the stack are members shared by
// all walks, so visit must not start another walk.
template <typename F>
void LiveSessions::forEachDescendant(std::ptrdiff_t childList, F&& visit) const {
  // Every child found under a session's key has that session's provider, so
  // walking child lists by the children's own ids is the walk by session
  // identifier under the starting provider. Marking expanded lists with a
  // stamp ends cycles without a set per walk.
  if (childList < 0) return;
  // When the counter wraps to zero, marks from old walks could equal a stamp about to be reused
  // and hide whole lists. Wiping them and starting at 1 keeps zero free to mean not seen.
  if (++walkStamp_ == 0) {
    std::fill(walkSeen_.begin(), walkSeen_.end(), 0);
    walkStamp_ = 1;
  }
  walkStack_.clear();
  walkStack_.push_back(childList);
  while (!walkStack_.empty()) {
    const std::ptrdiff_t list = walkStack_.back();
    walkStack_.pop_back();
    auto& seen = walkSeen_[static_cast<std::size_t>(list)];
    // With A the parent of B and B the parent of A, expanding B's list pushes A's list a second
    // time; its mark already equals the stamp, so the walk ends here.
    if (seen == walkStamp_) continue;
    seen = walkStamp_;
    for (std::size_t child : index_.childLists[static_cast<std::size_t>(list)]) {
      visit(child);
      if (const auto next = index_.childListOfSession[child]; next >= 0) walkStack_.push_back(next);
    }
  }
}

// ---------------------------------------------------------------- lists

std::vector<AgentSession> LiveSessions::allRootSessions() const {
  // Ignored, hidden and auto-hidden roots are all included, in list order; rootSessions() gives
  // the filtered list.
  std::vector<AgentSession> roots;
  for (const auto& session : sessions_.get()) {
    if (!session.parentSessionID) roots.push_back(session);
  }
  return roots;
}

// Decides whether a session belongs in the visible list. Being ignored, hidden or auto-hidden is
// tested first and so outranks a pin or an explicit restore. A finished root stays listed until
// auto-hiding puts its id in the set.
bool LiveSessions::isShownRootAt(std::size_t index) const {
  const AgentSession& session = sessions_.get()[index];
  if (session.parentSessionID) return false;
  if (session.isIgnored || session.isHidden) return false;
  const std::string& id = index_.ids[index];
  if (autoHiddenIDs_->contains(id)) return false;
  if (isActiveState(session.state) || session.isPinned || explicitlyRestoredIDs_->contains(id) ||
      TaskAutoHidePolicy::isTerminalCandidate(session.state)) {
    return true;
  }
  // Only detected: shown while a sub-agent below it is still doing something.
  const auto& sessions = sessions_.get();
  // The walk has no early exit, so the flag just collects the answer. One descendant that is not a
  // terminal candidate is enough; a detected root without children stays out of the list.
  bool active = false;
  forEachDescendant(index_.childListOfSession[index], [&](std::size_t child) {
    if (!TaskAutoHidePolicy::isTerminalCandidate(sessions[child].state)) active = true;
  });
  return active;
}

std::vector<std::size_t> LiveSessions::shownRootIndices() const {
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < sessions_->size(); ++i) {
    if (isShownRootAt(i)) roots.push_back(i);
  }
  return roots;
}

// Stops at the first match, so the descendant walks for later roots are spared. List order
// therefore decides which task takes over as the selection.
std::optional<std::string> LiveSessions::firstShownRootID() const {
  for (std::size_t i = 0; i < sessions_->size(); ++i) {
    if (isShownRootAt(i)) return index_.ids[i];
  }
  return std::nullopt;
}

bool LiveSessions::isShownRootID(const std::string& id) const {
  // With unique ids the indexed entry is the sole candidate. With repeats, the indexed first entry
  // might be hidden or a child while a later one is shown.
  if (!index_.repeatedIDs) {
    const auto index = indexOf(id);
    return index && isShownRootAt(*index);
  }
  // Any entry with that id counts, as a search of the shown list would.
  for (std::size_t i = 0; i < sessions_->size(); ++i) {
    if (index_.ids[i] == id && isShownRootAt(i)) return true;
  }
  return false;
}

// Climbs parent links to the root that carries this session's retention. Gives nothing when the id
// or some parent on the way is not in the list, or when the links form a cycle;
// evaluateAutoHideChanges() then leaves that id out.
std::optional<std::size_t> LiveSessions::rootIndexOf(std::string_view id) const {
  const auto& sessions = sessions_.get();
  auto index = indexOf(id);
  // A parent chain longer than the list is a cycle.
  for (std::size_t steps = 0; index && steps <= sessions.size(); ++steps) {
    const AgentSession& session = sessions[*index];
    if (!session.parentSessionID) return index;
    // The parent is looked up under the child's own provider, the same key rebuildIndex() uses for
    // child lists.
    index = indexOf(session.provider + ":" + *session.parentSessionID);
  }
  return std::nullopt;
}

std::vector<AgentSession> LiveSessions::rootSessions() const {
  std::vector<AgentSession> roots;
  for (std::size_t i : shownRootIndices()) roots.push_back(sessions_.get()[i]);
  return roots;
}

std::vector<AgentSession> LiveSessions::ignoredRootSessions() const {
  std::vector<AgentSession> roots;
  for (const auto& session : sessions_.get()) {
    if (!session.parentSessionID && session.isIgnored) roots.push_back(session);
  }
  return roots;
}

std::vector<AgentSession> LiveSessions::hiddenRootSessions() const {
  // A root both ignored and hidden is left to ignoredRootSessions(), so it does not appear in both
  // lists.
  std::vector<AgentSession> roots;
  for (const auto& session : sessions_.get()) {
    if (!session.parentSessionID && session.isHidden && !session.isIgnored) roots.push_back(session);
  }
  // Detected roots go last, then pinned before unpinned, then the latest activity first. A pinned
  // detected root therefore still comes after an unpinned completed one, and full ties keep list
  // order.
  std::stable_sort(roots.begin(), roots.end(), [](const AgentSession& a, const AgentSession& b) {
    const bool aDetected = a.state == AgentSessionState::Detected;
    const bool bDetected = b.state == AgentSessionState::Detected;
    if (aDetected != bDetected) return !aDetected;
    if (a.isPinned != b.isPinned) return a.isPinned;
    return a.lastActivityAt > b.lastActivityAt;
  });
  return roots;
}

// Returns the bare session ids without the provider prefix, unlike the ids used as keys elsewhere
// in this class.
std::vector<std::string> LiveSessions::codexRetryInspectionSessionIDs() const {
  std::vector<std::string> ids;
  const auto& sessions = sessions_.get();
  for (std::size_t i : shownRootIndices()) {
    const AgentSession& session = sessions[i];
    if (session.provider == "codex" && !session.isHidden &&
        (session.state == AgentSessionState::Working || session.state == AgentSessionState::Failed)) {
      ids.push_back(session.sessionID);
    }
  }
  return ids;
}

// Returns a copy, so callers can go on using it while they change the list or move the selection.
// Empty also when an id is selected but its session is no longer in the list.
std::optional<AgentSession> LiveSessions::selectedSession() const {
  if (!selectedID_.get()) return std::nullopt;
  const AgentSession* session = find(*selectedID_.get());
  return session ? std::optional<AgentSession>(*session) : std::nullopt;
}

std::optional<std::string> LiveSessions::selectedRecentChatPreview() const {
  const auto session = selectedSession();
  return session ? recentChatPreview(*session) : std::nullopt;
}

std::optional<std::string> LiveSessions::recentChatPreview(const AgentSession& session) const {
  const auto it = recentChatPreviews_->find(session.id());
  return it == recentChatPreviews_->end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Replaces the whole map: a session missing from the new one loses its preview.
void LiveSessions::setRecentChatPreviews(SessionKeyMap<std::string> previews) {
  recentChatPreviews_.set(std::move(previews));
}

TaskCard LiveSessions::card(const AgentSession& session) const { return makeTask(session); }

// ---------------------------------------------------------------- cards

Uuid LiveSessions::stableUUID(std::string_view text) {
  // Derives an id from the text, so the same tool or sub-agent keeps its identity each time the
  // card is rebuilt. The hash digits fill the groups 8-4-4-4-12, with a fixed 4 and a in the
  // version and variant places: 8 + 4 + (1 + 3) + (1 + 3) + 12 makes the 32 digits a UUID needs.
  const std::string h = Sha256::hex(text);
  const std::string form = h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(16, 3) +
                           "-" + h.substr(19, 12);
  // If the text does not parse, the id is random and no longer stable between rebuilds.
  if (auto id = Uuid::parse(form)) return *id;
  return Uuid::random();
}

// The session's state decides what is asked, and the recorded interaction only fills it in when
// its kind agrees. A record left over from an approval is thus not shown on a session that now
// waits for a question.
std::optional<CardInteraction> LiveSessions::liveInteraction(const AgentSession& session) const {
  const auto& interactions = links_.interactions.live().get();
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
      // The record is not consulted for a plan, since the answer has to be given in the original
      // tool.
      return placeholderInteraction(InteractionKind::Plan, "等待原工具处理计划", "请在原工具处理此计划。");
    default:
      // The outcome of an answer stays visible after the agent moved on.
      if (recorded && recorded->delivery != DeliveryState::Idle) return *recorded;
      return std::nullopt;
  }
}

// Builds a card from the record passed in, but takes tool activity, sub-agents and interaction
// from the current maps and index by the session's id. It changes nothing, so it serves the
// selected card as well as card().
TaskCard LiveSessions::makeTask(const AgentSession& session) const {
  const std::string id = session.id();
  const std::string display = session.providerDisplayName();
  TaskCard card;
  card.status = cardStatus(session.state);
  if (const auto tool = activeToolNames_->find(id); tool != activeToolNames_->end()) {
    // The tool's name is part of the id, so a switch to another tool appears as a new activity,
    // while the same tool keeps its entry.
    card.toolActivities.push_back(
        {stableUUID(id + ":tool:" + tool->second), tool->second, "进行中", display + " 工具调用"});
  }
  // Direct children only; deeper sub-agents affect retention and the shown list but get no line on
  // this card.
  if (const std::ptrdiff_t list = childListOf(id); list >= 0) {
    const auto& sessions = sessions_.get();
    for (std::size_t index : index_.childLists[static_cast<std::size_t>(list)]) {
      const AgentSession& child = sessions[index];
      // The last field is the child's latest tool, or the raw state name when it has used none.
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
  // Not a measurement: every status but completed shows half, failed and cancelled included.
  card.progress = card.status == TaskStatus::Completed ? 1.0 : 0.5;
  card.isPinned = session.isPinned;
  card.simulated = false;
  return card;
}

// Without a selected session the card keeps its contents, which may be those of the simulated
// task.
void LiveSessions::rebuildSelectedCard() {
  if (const auto selected = selectedSession()) links_.card.set(makeTask(*selected));
}

// Swaps the interaction alone, leaving the rest of the card as it was. A key other than the
// selected session's is ignored, because that session's card is not on screen.
void LiveSessions::replaceSelectedCardInteraction(const std::string& key) {
  if (selectedID_.get() != key) return;
  if (const auto selected = selectedSession()) {
    links_.card.mutate([&](TaskCard& card) { card.interaction = liveInteraction(*selected); });
  }
}

// ---------------------------------------------------------------- restoring

bool LiveSessions::hasPendingInteraction(const std::string& id) const {
  const auto& interactions = links_.interactions.live().get();
  if (interactions.empty()) return false;
  const auto it = interactions.find(id);
  // Only a submitted answer counts as pending; a question that is recorded but still unanswered
  // does not.
  return it != interactions.end() && it->second.delivery == DeliveryState::Submitted;
}

// Takes in a fresh session list. It is filtered, capped and given the user's ignore choices, then
// compared with the old list so that only differences touch the retention bookkeeping. After that
// live mode, auto-hiding, selection, card and timer are settled in that order, each relying on the
// one before. Sessions absent from the new list lose their entries in the retention sets and the
// plan.
void LiveSessions::restore(std::vector<AgentSession> sessions) {
  // An ignored session opened by the user keeps its place only until the next refresh.
  openedIgnoredSessionID_.reset();
  // Read now because isLiveMode_ is rewritten below; it decides whether the list is taken whole.
  const bool wasLive = isLiveMode_.get();

  // Done before the cap, so records that would be dropped anyway do not use up its places.
  std::erase_if(sessions, [](const AgentSession& session) {
    return !ledger::AgentEventValidator::isSupportedProvider(session.provider);
  });
  if (sessions.size() > kMaxSessions) {
    // Keeps the front of the list, so the caller must pass the most recently active sessions first
    // for the notice below to be true.
    sessions.resize(kMaxSessions);
    // The notice appears when the limit is first passed, not at each refresh. Falling back to the
    // limit or under it resets the flag, so passing it again is announced again.
    if (!capped_) {
      links_.notice.set("实时会话超过 " + std::to_string(kMaxSessions) + " 个，岛上只保留最近活动的 " +
                  std::to_string(kMaxSessions) + " 个；全部记录仍在本机账本中");
    }
    capped_ = true;
  } else {
    capped_ = false;
  }
  // The user's choice in this run wins over the flag in the incoming record, so a list that still
  // carries the older value cannot undo it.
  if (const auto& overrides = ignoreOverrides_.get(); !overrides.empty()) {
    for (auto& session : sessions) {
      if (const auto it = overrides.find(session.id()); it != overrides.end()) session.isIgnored = it->second;
    }
  }

  // The previous records by id, the later entry winning on a repeated id.
  const std::vector<std::string> previousIDs = std::move(index_.ids);
  // A reference, not a copy: it shows the old list only until sessions_.set() below, so all
  // comparing has to happen before that call.
  const std::vector<AgentSession>& old = sessions_.get();
  // The keys are views into previousIDs, which must stay alive and unchanged as long as this map
  // is used.
  std::unordered_map<std::string_view, std::size_t> previous;
  previous.reserve(previousIDs.size());
  for (std::size_t i = 0; i < previousIDs.size() && i < old.size(); ++i) previous.insert_or_assign(previousIDs[i], i);

  // The index first: observers of the sessions may already ask for roots.
  rebuildIndex(sessions);
  // Only what differs from the previous list is looked at again: a new or
  // changed record, and the parent a session left or was removed from.
  struct Changed {
    std::size_t index;
    // Empty for a session that was not in the old list.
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
    changed.push_back({i, PreviousRecord{before.state, before.revision}});
    // The old parent's family lost a member, which can make its root hideable or move its due time
    // earlier. The new parent needs no mark here, since marking the changed session itself leads
    // up to it.
    if (before.parentSessionID && before.parentSessionID != sessions[i].parentSessionID) {
      markRetentionDirty(before.provider + ":" + *before.parentSessionID);
    }
  }
  for (std::size_t i = 0; i < previousIDs.size() && i < old.size(); ++i) {
    if (index_.firstByID.contains(previousIDs[i])) continue;
    anyRemoved = true;
    // Drops the due time at once, so the queue does not wake up for a session that is gone.
    planRetention(previousIDs[i], std::nullopt);
    if (old[i].parentSessionID) markRetentionDirty(old[i].provider + ":" + *old[i].parentSessionID);
  }
  sessions_.set(std::move(sessions));
  const auto& all = sessions_.get();
  // A list seen outside live mode, or after the plan was dropped, is taken
  // whole, as the bookkeeping was cleared with it.
  const bool whole = !wasLive || !retentionPlan_.valid;

  // Changed in place and announced once each, so observers hear of each set
  // at most once per refresh.
  const auto present = [this](const std::string& id) { return index_.firstByID.contains(id); };
  RetentionBook book{autoHiddenIDs_.edit(), autoHideDismissedIDs_.edit(),
                     terminalDates_.edit()};
  SessionKeySet& restored = explicitlyRestoredIDs_.edit();
  bool restoredChanged = false;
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
    // Spreads the changed records over all positions. An empty slot then means either unchanged or
    // new, and the lookup in previous below tells which.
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
    for (const Changed& c : changed) {
      updateTerminalDate(all[c.index], index_.ids[c.index], c.previous ? &*c.previous : nullptr, book);
      // Marks the session, not its root; evaluateAutoHideChanges() climbs to the root when it
      // runs.
      markRetentionDirty(index_.ids[c.index]);
    }
    // What a user action marked on an active session lasts until the next
    // refresh, as for a changed one.
    book.dismissedChanged |= std::erase_if(book.dismissed, [&](const std::string& id) {
      const auto index = indexOf(id);
      return index && !TaskAutoHidePolicy::isTerminalCandidate(all[*index].state);
    }) > 0;
  }
  // Announced after all edits are finished, so an observer of one set does not find another half
  // updated.
  if (book.autoHiddenChanged) autoHiddenIDs_.changed();
  if (book.dismissedChanged) autoHideDismissedIDs_.changed();
  if (restoredChanged) explicitlyRestoredIDs_.changed();
  if (book.terminalDatesChanged) terminalDates_.changed();
  // Needs the terminal dates settled above, and has to precede the evaluation below, which reads
  // these starts to compute due times.
  refreshRetentionStarts();

  const bool live = hasActiveRoot(all);
  // Demo mode goes off before live mode comes on, so an observer of the live flag does not find
  // both set. The end of live mode does not bring the demo back.
  if (live) links_.demoMode.set(false);
  isLiveMode_.set(live);

  if (!live) {
    selectedID_.set(std::nullopt);
    // In demo mode the visible card is the demo's own, so its visibility is left alone.
    if (!links_.demoMode.get()) {
      links_.taskVisible.set(false);
      links_.taskIgnored.set(false);
    }
    retentionTimer_.cancel();
    retentionTimerDue_.reset();
    // Drops the plan's valid mark too, so the next live list is evaluated whole.
    retentionPlan_ = {};
    retentionDirty_.clear();
    autoHiddenIDs_.set({});
    autoHideDismissedIDs_.set({});
    terminalDates_.set({});
    // The terminal dates are gone, so the starts are read again and fall back to each session's
    // last activity.
    refreshRetentionStarts();
    return;
  }

  // Also settles the selection on a shown root.
  if (whole) {
    evaluateAutoHide(now());
  } else {
    evaluateAutoHideChanges(now());
  }
  const auto selected = selectedSession();
  if (!selected) {
    // Nothing to show, yet other roots may still have due times, so the timer is planned all the
    // same.
    links_.taskVisible.set(false);
    links_.taskIgnored.set(false);
    replanRetention();
    return;
  }
  links_.card.set(makeTask(*selected));
  const std::string id = selected->id();
  // The selected task cannot be auto-hidden now, so stale marks on it are removed. Each real
  // removal marks it dirty, so that replanRetention() below settles it again. The lookup holds a
  // value because selectedSession() just found this id.
  if (!canAutoHideAt(*indexOf(id))) {
    if (autoHiddenIDs_.update([&](SessionKeySet& ids) { return ids.erase(id) > 0; })) markRetentionDirty(id);
    if (autoHideDismissedIDs_.update([&](SessionKeySet& ids) { return ids.erase(id) > 0; })) {
      markRetentionDirty(id);
    }
  }
  links_.taskVisible.set(!selected->isHidden && !selected->isIgnored && !autoHiddenIDs_->contains(id));
  links_.taskIgnored.set(selected->isIgnored);
  // Handles the marks made since the evaluation above and arms the timer for the earliest due
  // time.
  replanRetention();
}

// Keeps the instant a session's retention counts from, and notes in the book which sets changed so
// the caller can announce each once. A null previous means the session was not in the last list.
void LiveSessions::updateTerminalDate(const AgentSession& session, const std::string& id,
                                        const PreviousRecord* previous, RetentionBook& book) const {
  if (!TaskAutoHidePolicy::isTerminalCandidate(session.state)) {
    // Active again: it loses its count, its auto-hide state and its dismissal.
    if (!book.terminalDates.empty() && book.terminalDates.erase(id) > 0) book.terminalDatesChanged = true;
    if (!book.autoHidden.empty() && book.autoHidden.erase(id) > 0) book.autoHiddenChanged = true;
    if (!book.dismissed.empty() && book.dismissed.erase(id) > 0) book.dismissedChanged = true;
    return;
  }
  // An ended session whose revision has not advanced keeps its date. Without this a stale session
  // would be given the current time at each whole refresh and never fall due. Ended at revision 7
  // and seen again at 7 keeps the date; revision 8 sets a new one.
  if (previous && TaskAutoHidePolicy::isTerminalCandidate(previous->state) && previous->revision >= session.revision &&
      book.terminalDates.contains(id)) {
    return;
  }
  // A session the ledger marked stale counts from when the store first saw it
  // ended, not from its last (long past) activity.
  const Instant date = session.isStaleNoActivity() ? now() : session.lastActivityAt;
  const auto [it, added] = book.terminalDates.try_emplace(id, date);
  // The same date again is no change, so observers are not told.
  if (!added && it->second == date) return;
  it->second = date;
  book.terminalDatesChanged = true;
}

// ---------------------------------------------------------------- retention

bool LiveSessions::canAutoHideAt(std::size_t index) const {
  const auto& sessions = sessions_.get();
  const AgentSession& session = sessions[index];
  if (!TaskAutoHidePolicy::isTerminalCandidate(session.state)) return false;  // spares the walk
  // A buffer kept between calls to save allocations; its contents last until the next call.
  walkStates_.clear();
  forEachDescendant(index_.childListOfSession[index],
                    [&](std::size_t child) { walkStates_.push_back(sessions[child].state); });
  // The policy judges the whole family, so a root can be held back by a submitted answer or by
  // what its descendants are doing.
  return TaskAutoHidePolicy::canAutoHide(session, hasPendingInteraction(index_.ids[index]), walkStates_);
}

// A root's count starts when the last of its family ended. With the root ended at 10:00, a child
// at 10:20 and 60 minutes of retention, the root falls due at 11:20, not 11:00.
Instant LiveSessions::retentionStartDateAt(std::size_t index) const {
  Instant latest = index_.retentionStart[index];
  forEachDescendant(index_.childListOfSession[index],
                    [&](std::size_t child) { latest = std::max(latest, index_.retentionStart[child]); });
  return latest;
}

// The setting is raised to at least one minute before conversion: 60 gives 3600 seconds, and 0
// gives 60.
double LiveSessions::retentionDelaySeconds() const {
  return std::max(links_.preferences.settings().completedRetentionMinutes.get(), 1.0) * 60.0;
}

// Sets, moves or, with no due time, removes one entry of the plan. dueByID and the ordered queue
// must always hold the same pairs, so due times should be changed through here.
void LiveSessions::planRetention(const std::string& id, std::optional<Instant> due) {
  auto& plan = retentionPlan_;
  const auto it = plan.dueByID.find(id);
  if (it != plan.dueByID.end()) {
    if (due == it->second) return;
    // The queue finds an entry by due time and id together, so the old pair must be erased before
    // the map's time is overwritten.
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

// Decides what happens to one root at the instant given. It writes the plan directly but only
// reports changes to the hidden and dismissed sets, so callers can apply those together and
// announce them once. A root keeps a due time only while it may still be hidden later.
LiveSessions::RootRetention LiveSessions::settleRoot(std::size_t index, Instant at, double delay,
                                                         const SessionKeySet& hidden, const SessionKeySet& dismissed) {
  const std::string& id = index_.ids[index];
  RootRetention settled;
  if (!canAutoHideAt(index)) {
    // The task is active again or held back, so both marks are obsolete: it comes back into view,
    // and a later ending starts with a clean slate.
    settled.unhide = hidden.contains(id);
    settled.undismiss = dismissed.contains(id);
    planRetention(id, std::nullopt);
    return settled;
  }
  // The user took this task back, so it gets no due time until the dismissal is lifted.
  if (dismissed.contains(id)) {
    planRetention(id, std::nullopt);
    return settled;
  }
  const Instant due = retentionStartDateAt(index).plusSeconds(delay);
  if (hidden.contains(id)) {
    if (at >= due) {  // stays hidden
      planRetention(id, std::nullopt);
      return settled;
    }
    // Something in the family ended later and moved the due time past now. The root reappears and,
    // unless ignored, is planned again below, so unhide and hide are never both set.
    settled.unhide = true;  // its count restarted
  }
  // An ignored root is already out of the shown list, so it is neither hidden nor planned.
  // Reaching the due time exactly counts as due.
  if (sessions_.get()[index].isIgnored || at >= due) {
    settled.hide = !sessions_.get()[index].isIgnored;
    planRetention(id, std::nullopt);
    return settled;
  }
  planRetention(id, due);
  return settled;
}

// Keeps the selection if it is still a shown root, otherwise moves it to the first one, and brings
// the card and the visibility flags in line. Callers must write autoHiddenIDs_ first, since that
// set decides which roots are shown.
void LiveSessions::showSelectedOrFirstRoot(bool alwaysRebuildCard) {
  const std::optional<std::string> before = selectedID_.get();
  // An ignored session the user opened is not a shown root, so the next line would take its
  // selection away.
  if (before && before == openedIgnoredSessionID_ && find(*before)) return;
  if (!before || !isShownRootID(*before)) selectedID_.set(firstShownRootID());
  const auto selected = selectedSession();
  if (!selected) {
    links_.taskVisible.set(false);
    links_.taskIgnored.set(false);
    return;
  }
  const std::string id = selected->id();
  // Normally rebuilt only when the selection moved; restore() sets the selected card itself right
  // afterwards.
  if (alwaysRebuildCard || !before || *before != id) links_.card.set(makeTask(*selected));
  links_.taskVisible.set(!selected->isHidden && !selected->isIgnored && !autoHiddenIDs_->contains(id));
  links_.taskIgnored.set(selected->isIgnored);
}

// Settles every root from scratch and builds the plan anew. Needed when a setting or the whole
// list changed, since that can move all due times at once; evaluateAutoHideChanges() covers
// smaller updates.
void LiveSessions::evaluateAutoHide(Instant at) {
  // The plan becomes valid again only at the end of a full pass. Both early returns leave it
  // invalid, so a later incremental call falls back to this method.
  retentionPlan_ = {};
  retentionDirty_.clear();
  if (!isLiveMode_.get()) return;
  if (!links_.preferences.settings().autoHideCompleted.get()) {
    autoHiddenIDs_.set({});
    showSelectedOrFirstRoot(true);
    return;
  }
  const double delay = retentionDelaySeconds();
  const std::optional<std::string> selectedID = selectedID_.get();
  bool selectedCardHidden = false;
  // Working copies, so observers are told once after the loop and not per root.
  SessionKeySet hidden = autoHiddenIDs_.get();
  SessionKeySet dismissed = autoHideDismissedIDs_.get();
  const auto& sessions = sessions_.get();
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
  retentionPlan_.valid = true;
  autoHiddenIDs_.set(std::move(hidden));
  autoHideDismissedIDs_.set(std::move(dismissed));
  // Runs after both sets are stored, because the choice of the next root reads autoHiddenIDs_.
  showSelectedOrFirstRoot(false);
  // The user is told only when the card in view went away; other roots are put away without a
  // notice.
  if (selectedCardHidden) links_.notice.set("终止任务超过保留时间，已收起卡片");
}

// Settles just the roots affected since the last pass, by a change below them or by a due time
// reached. It needs a valid plan, and does the full pass when there is none.
void LiveSessions::evaluateAutoHideChanges(Instant at) {
  if (!isLiveMode_.get()) return;
  if (!retentionPlan_.valid || !links_.preferences.settings().autoHideCompleted.get()) {
    evaluateAutoHide(at);
    return;
  }
  // The roots above what changed, and the roots that fell due.
  std::vector<std::size_t> roots;
  for (const std::string& id : retentionDirty_) {
    if (const auto root = rootIndexOf(id)) roots.push_back(*root);
  }
  retentionDirty_.clear();
  // Collected first because planRetention() erases from the queue this loop is walking.
  std::vector<std::string> gone;
  // The queue is ordered by due time, so the loop can stop at the first entry still in the future.
  for (auto it = retentionPlan_.queue.begin(); it != retentionPlan_.queue.end() && it->first <= at; ++it) {
    if (const auto index = indexOf(it->second)) {
      roots.push_back(*index);
    } else {
      gone.push_back(it->second);
    }
  }
  for (const std::string& id : gone) planRetention(id, std::nullopt);
  // One root may come up several times, through two changed children or by being both dirty and
  // due; it is settled once.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  const double delay = retentionDelaySeconds();
  const std::optional<std::string> selectedID = selectedID_.get();
  bool selectedCardHidden = false;
  std::vector<std::pair<std::size_t, RootRetention>> settled;
  for (std::size_t index : roots) {
    if (sessions_.get()[index].parentSessionID) {
      planRetention(index_.ids[index], std::nullopt);  // no longer a root
      continue;
    }
    // All outcomes are worked out before either set is written, so no root is judged by a
    // half-updated set.
    settled.emplace_back(index, settleRoot(index, at, delay, autoHiddenIDs_.get(),
                                           autoHideDismissedIDs_.get()));
  }
  // The callback reports whether anything really changed, so a pass without effect need not
  // disturb observers.
  autoHiddenIDs_.update([&](SessionKeySet& hidden) {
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
  autoHideDismissedIDs_.update([&](SessionKeySet& dismissed) {
    bool changed = false;
    for (const auto& [index, outcome] : settled) {
      if (outcome.undismiss) changed |= dismissed.erase(index_.ids[index]) > 0;
    }
    return changed;
  });
  showSelectedOrFirstRoot(false);
  if (selectedCardHidden) links_.notice.set("终止任务超过保留时间，已收起卡片");
}

// One timer serves all roots: it waits for the earliest due time, and the evaluation it triggers
// leads to the next one being armed.
void LiveSessions::armRetentionTimer(Instant at) {
  if (!links_.preferences.settings().autoHideCompleted.get() || retentionPlan_.queue.empty()) {
    retentionTimer_.cancel();
    retentionTimerDue_.reset();
    return;
  }
  const Instant due = retentionPlan_.queue.begin()->first;
  // Already waiting for this very instant, so frequent refreshes do not restart the timer.
  if (retentionTimerDue_ == due && retentionTimer_.isPending()) return;
  retentionTimer_.cancel();
  retentionTimerDue_ = due;
  double delay = due.secondsSince(at);
  // A due time already reached waits one second instead of firing at once, so repeated arming
  // cannot turn into a busy loop.
  if (delay <= 0) delay = 1;
  retentionTimer_.start(delay, [this] {
    // Forgotten first, so the re-plan does not take the timer that just fired for one still
    // waiting.
    retentionTimerDue_.reset();
    replanRetention();
  });
}

// The light path after a refresh or a timer: settles what changed, then arms the timer with the
// same instant, so both steps agree on what is already due.
void LiveSessions::replanRetention() {
  if (!isLiveMode_.get()) {
    scheduleRetentionTimerIfNeeded();
    return;
  }
  const Instant at = now();
  evaluateAutoHideChanges(at);
  armRetentionTimer(at);
}

// The full path, for user actions and changed settings. In live mode it settles all roots; outside
// it the same timer serves the single simulated card, so any live plan is dropped first.
void LiveSessions::scheduleRetentionTimerIfNeeded() {
  const auto& settings = links_.preferences.settings();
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

  const TaskCard& card = links_.card.get();
  const auto allAgentsDone = [](const TaskCard& t) {
    return std::all_of(t.agents.begin(), t.agents.end(), [](const CardAgent& agent) {
      return agent.status == TaskStatus::Completed || agent.status == TaskStatus::Failed ||
             agent.status == TaskStatus::Cancelled;
    });
  };
  double minutes = 0;
  if (card.status == TaskStatus::Idle) {
    // The timer was cancelled above, so each early return from here on means the card stays.
    if (!settings.hideIslandWhenIdle.get()) return;
    minutes = settings.idleRetentionMinutes.get();
  } else if (card.status == TaskStatus::Completed || card.status == TaskStatus::Cancelled) {
    // An open interaction or an unfinished sub-agent keeps the card up, even though its own status
    // says it ended.
    if (!settings.autoHideCompleted.get() || card.interaction || !allAgentsDone(card)) return;
    minutes = settings.completedRetentionMinutes.get();
  } else {
    return;
  }
  // At least one minute: a setting of 15 waits 900 seconds, and 0 waits 60. Title and status are
  // captured so the callback can tell whether it still faces the same card.
  retentionTimer_.start(
      std::max(minutes, 1.0) * 60.0, [this, title = card.title, status = card.status, allAgentsDone] {
        const TaskCard& now = links_.card.get();
        // The card may have been replaced or started asking something during the wait; then this
        // timer has no say over it. The settings are read again below for the same reason.
        if (now.title != title || now.status != status || now.interaction) return;
        if (status == TaskStatus::Idle && links_.preferences.settings().hideIslandWhenIdle.get()) {
          links_.taskVisible.set(false);
          links_.notice.set("空闲任务超过保留时间，已在模拟中收起");
        } else if (status != TaskStatus::Idle && links_.preferences.settings().autoHideCompleted.get() && allAgentsDone(now)) {
          links_.taskVisible.set(false);
          links_.notice.set("终止任务超过保留时间，已在模拟中收起");
        }
      });
}

// ---------------------------------------------------------------- actions

void LiveSessions::mutateSession(std::size_t index, const std::function<void(AgentSession&)>& change) {
  // Edits the record by position without rebuilding the index, so change must leave the id and the
  // parent alone. The dirty mark lets the next evaluation take the edit into account.
  sessions_.mutate([&](std::vector<AgentSession>& sessions) { change(sessions[index]); });
  markRetentionDirty(index_.ids[index]);
}

void LiveSessions::select(const std::string& id) {
  // Copies of the shown roots, so the found entry stays good through the writes below. A hidden,
  // ignored or auto-hidden id is not among them and the call does nothing.
  const auto roots = rootSessions();
  const auto it = std::find_if(roots.begin(), roots.end(), [&](const AgentSession& root) { return root.id() == id; });
  if (it == roots.end()) return;
  openedIgnoredSessionID_.reset();
  selectedID_.set(id);
  isLiveMode_.set(true);
  links_.card.set(makeTask(*it));
  autoHiddenIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  links_.taskVisible.set(!it->isHidden && !it->isIgnored);
  links_.taskIgnored.set(false);
  scheduleRetentionTimerIfNeeded();
}

// Brings up a root that select() would refuse because it is hidden, auto-hidden or ignored,
// provided its state is active. Children and finished sessions are turned away.
void LiveSessions::open(const std::string& id) {
  const AgentSession* found = find(id);
  if (!found || found->parentSessionID || !isActiveState(found->state)) return;
  if (found->isIgnored) {
    // Remembered so that the evaluation at the end does not replace the selection; the session
    // itself stays ignored.
    openedIgnoredSessionID_ = id;
  } else {
    openedIgnoredSessionID_.reset();
  }
  selectedID_.set(id);
  isLiveMode_.set(true);
  if (found->isHidden) setHidden(id, false);
  const AgentSession* session = find(id);  // the hidden flag may have changed
  links_.card.set(makeTask(*session));
  autoHiddenIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  autoHideDismissedIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  links_.taskVisible.set(true);
  links_.taskIgnored.set(false);
  scheduleRetentionTimerIfNeeded();
}

// Records the user's hide or restore, tells the host, and then repairs marks and selection. An
// unknown id does nothing.
void LiveSessions::setHidden(const std::string& id, bool hidden) {
  const auto index = indexOf(id);
  if (!index) return;
  mutateSession(*index, [hidden](AgentSession& session) { session.isHidden = hidden; });
  // A copy, because the calls below can lead to changes in the list.
  const AgentSession session = sessions_.get()[*index];
  links_.host->sessionHiddenChanged(session, hidden);
  const bool isSelected = selectedID_.get() == id;
  if (hidden) {
    if (openedIgnoredSessionID_ == id) openedIgnoredSessionID_.reset();
    // The user's own hiding replaces the automatic one, so a later restore does not treat the task
    // as auto-hidden.
    autoHiddenIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    autoHideDismissedIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    if (!isSelected) return;
    // The flag is already set, so the search passes over this session and finds the next root.
    selectedID_.set(firstShownRootID());
    if (const auto next = selectedSession()) {
      links_.card.set(makeTask(*next));
      links_.taskVisible.set(!next->isHidden && !next->isIgnored && !autoHiddenIDs_->contains(next->id()));
      links_.taskIgnored.set(next->isIgnored);
    } else {
      links_.taskVisible.set(false);
      links_.taskIgnored.set(false);
    }
    scheduleRetentionTimerIfNeeded();
    return;
  }
  // Taking back an auto-hidden task also dismisses auto-hiding for it; otherwise the evaluation
  // would put it away again at once, its due time being past.
  if (autoHiddenIDs_->contains(id)) {
    autoHiddenIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    autoHideDismissedIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
    explicitlyRestoredIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  } else if (isActiveState(session.state)) {
    explicitlyRestoredIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  } else {
    // A detected session is not listed by its state alone, so the explicit mark is what brings it
    // back. Active ones need no mark, which is why the branch above removes it.
    explicitlyRestoredIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  }
  if (isSelected) {
    links_.taskVisible.set(!session.isIgnored);
    links_.taskIgnored.set(session.isIgnored);
    scheduleRetentionTimerIfNeeded();
  }
}

void LiveSessions::restoreIgnored(const std::string& id) {
  const auto index = indexOf(id);
  if (!index || !sessions_.get()[*index].isIgnored) return;
  mutateSession(*index, [](AgentSession& session) { session.isIgnored = false; });
  openedIgnoredSessionID_.reset();
  // Stored as false and not erased, so that a later list still saying ignored is corrected in
  // restore().
  ignoreOverrides_.mutate([&](SessionKeyMap<bool>& overrides) { overrides[id] = false; });
  const AgentSession session = sessions_.get()[*index];
  links_.host->sessionIgnoredChanged(session, false);
  selectedID_.set(id);
  // Computed and not simply set: if all roots are merely detected, restoring one does not start
  // live mode.
  isLiveMode_.set(hasActiveRoot(sessions_.get()));
  links_.card.set(makeTask(session));
  links_.taskIgnored.set(false);
  links_.taskVisible.set(!session.isHidden);
  autoHiddenIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  autoHideDismissedIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  explicitlyRestoredIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  scheduleRetentionTimerIfNeeded();
}

// Flips the pin on the card in view. Outside live mode that is all it does; in live mode the
// session record, the retention marks and the host follow. With live mode on but nothing selected
// it does nothing.
void LiveSessions::togglePinned() {
  const auto selected = selectedSession();
  if (isLiveMode_.get() && !selected) return;
  const bool pinned = !links_.card->isPinned;
  links_.card.mutate([pinned](TaskCard& card) { card.isPinned = pinned; });
  if (!isLiveMode_.get() || !selected) return;
  const std::string id = selected->id();
  if (const auto index = indexOf(id)) {
    mutateSession(*index, [pinned](AgentSession& session) { session.isPinned = pinned; });
  }
  // Pinning also lifts auto-hiding off the task. Unpinning removes the dismissal, so the normal
  // retention applies again and may hide the task in the evaluation below.
  if (pinned) {
    autoHiddenIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    autoHideDismissedIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
  } else {
    autoHideDismissedIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
  }
  links_.taskVisible.set(!selected->isHidden && !selected->isIgnored && !autoHiddenIDs_->contains(id));
  scheduleRetentionTimerIfNeeded();
  links_.host->sessionPinnedChanged(*selected, pinned);
}

// ---------------------------------------------------------------- ignoring and hiding

void LiveSessions::ignoreTask() {
  // The simulated card has no session behind it, so ignoring it is a matter of flags.
  if (!isLiveMode_.get()) {
    links_.taskIgnored.set(true);
    links_.taskVisible.set(false);
    links_.moreMenuPresented.set(false);
    links_.reminders.dismiss();
    links_.notice.set(std::nullopt);
    return;
  }
  const auto selected = selectedSession();
  if (!selected) return;
  const std::string id = selected->id();
  mutateSession(*indexOf(id), [](AgentSession& session) { session.isIgnored = true; });
  // Keeps the choice across refreshes: restore() applies it to each incoming list.
  ignoreOverrides_.mutate([&](auto& overrides) { overrides[id] = true; });
  if (openedIgnoredSessionID_ == id) openedIgnoredSessionID_.reset();
  links_.host->sessionIgnoredChanged(*find(id), true);
  links_.reminders.dismiss();
  links_.notice.set(std::nullopt);
  links_.moreMenuPresented.set(false);
  // The shown roots are never hidden, so the first of them is the next card.
  if (const auto next = firstShownRootID()) {
    // select() sets the card, the flags and the timer itself, so nothing more is left to do.
    select(*next);
    return;
  }
  selectedID_.set(std::nullopt);
  links_.taskIgnored.set(false);
  links_.taskVisible.set(false);
  scheduleRetentionTimerIfNeeded();
}

// Collapses or restores the current card, depending on whether it is visible now. In live mode the
// hidden flag of the session moves along with it.
void LiveSessions::toggleVisibility() {
  const std::optional<AgentSession> selected = isLiveMode_.get() ? selectedSession() : std::nullopt;
  if (isLiveMode_.get() && !selected) return;
  if (links_.taskVisible.get()) {
    links_.taskVisible.set(false);
    if (!selected) {
      links_.notice.set("任务已收起；状态仍在模拟数据中保留");
      return;
    }
    setHidden(selected->id(), true);
    // Named after the collapsed card, even when hiding moved the selection on.
    links_.notice.set("任务卡已收起；" + selected->providerDisplayName() + "任务仍会继续");
    return;
  }
  links_.taskVisible.set(true);
  links_.taskIgnored.set(false);
  if (selected) {
    const std::string id = selected->id();
    // The user's restore wins over auto-hiding for the rest of the run.
    autoHiddenIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    autoHideDismissedIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
    // Comes after the marks above: with the id no longer auto-hidden, setHidden() goes by the
    // session's state alone.
    setHidden(id, false);
  }
  links_.notice.set("任务已恢复显示");
}

// ---------------------------------------------------------------- retention settings

void LiveSessions::setAutoHideCompleted(bool on) {
  links_.preferences.settings().autoHideCompleted.set(on);
  if (!on) {
    // Everything auto-hidden comes back, and what the user took back no
    // longer needs remembering.
    autoHiddenIDs_.set({});
    autoHideDismissedIDs_.set({});
    // With the auto-hidden set empty, the session's own two flags decide whether the card shows.
    if (const auto selected = selectedSession()) links_.taskVisible.set(!selected->isHidden && !selected->isIgnored);
  }
  scheduleRetentionTimerIfNeeded();
}

void LiveSessions::setCompletedRetentionMinutes(double minutes) {
  // Between one minute and one day: 2000 becomes 1440, 0 becomes 1, and a value that is not finite
  // becomes 60. The full pass that follows is needed because the delay is part of each planned due
  // time.
  links_.preferences.settings().completedRetentionMinutes.set(clampSetting(minutes, 1, 1440, 60));
  scheduleRetentionTimerIfNeeded();
}

void LiveSessions::setHideIslandWhenIdle(bool on) {
  links_.preferences.settings().hideIslandWhenIdle.set(on);
  scheduleRetentionTimerIfNeeded();
}

void LiveSessions::setIdleRetentionMinutes(double minutes) {
  // Between 1 and 120 minutes, with 15 for a value that is not finite. It affects just the idle
  // card outside live mode.
  links_.preferences.settings().idleRetentionMinutes.set(clampSetting(minutes, 1, 120, 15));
  scheduleRetentionTimerIfNeeded();
}

// ---------------------------------------------------------------- work intervals

void LiveSessions::workIntervals(Instant from, Instant to,
                                 StateLedger::Done<std::vector<ledger::WorkIntervalRecord>> done) {
  // The ledger may not be attached yet, so the pointer is checked at each use.
  StateLedger* ledger = links_.ledger.get();
  if (!ledger) {
    // Answered on the main loop like every ledger answer, never re-entrantly.
    scheduler_.post([done = std::move(done)] { done(Err(ledger::StoreError::query("工作账本尚未连接"))); });
    return;
  }
  ledger->workIntervals(from, to, std::move(done));
}

void LiveSessions::cancelWorkIntervals() {
  if (StateLedger* ledger = links_.ledger.get()) ledger->cancelWorkIntervals();
}

void LiveSessions::latestWorkInterval(const ledger::AgentSession& session,
                                      std::function<void(std::optional<ledger::WorkIntervalTiming>)> done) {
  StateLedger* ledger = links_.ledger.get();
  if (!ledger) {
    // Answers before this call returns, unlike workIntervals(), so the caller must be ready for
    // done to run at once.
    done(std::nullopt);
    return;
  }
  ledger->latestWorkInterval(
      session, [done = std::move(done)](Result<std::optional<ledger::WorkIntervalTiming>, ledger::StoreError> result) {
        // A failed query and a session without an interval both arrive as empty; the caller cannot
        // tell them apart.
        done(result ? result.value() : std::nullopt);
      });
}

}  // namespace velmoran::state
