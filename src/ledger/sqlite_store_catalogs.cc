// Merging the agents' own session catalogs (Codex threads, WorkBuddy
// sessions, Antigravity conversations) into the ledger.
//
// A catalog row first becomes a hidden "detected" session row. WorkBuddy and
// Antigravity rows then carry a status; where it disagrees with the stored
// session, a state event is synthesised and applied like a hook event. Its
// identifier is derived from the session, a tag and the event time, so an
// unchanged catalog read again only finds duplicates.
#include <algorithm>
#include <functional>
#include <limits>

#include "ledger/agent_event_validator.h"
#include "ledger/session_reducer.h"
#include "ledger/sqlite_store.h"
#include "ledger/sqlite_store_rows.h"

namespace velmoran::ledger {

namespace {

using State = AgentSessionState;

constexpr std::size_t kMaxProjectNameBytes = 480;
constexpr std::size_t kMaxModelNameBytes = 160;
constexpr std::size_t kMaxAgentTypeBytes = 160;
constexpr std::int64_t kMaxWorkingAgeMillis = 21'600'000;  // a status older than 6 hours starts nothing
constexpr std::int64_t kShortSessionMaxAgeMillis = 300'000;
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::int64_t kShortSessionMinAgeMillis = -5'000;  // clocks of the two programs may differ a little

// How one catalog's rows are merged into `sessions`.
struct CatalogRowRules {
  const char* provider;
  const char* rowSource;      // written into `source` of the rows the catalog refreshes
  const char* placeholder;    // the reader's title for a row without one; never replaces a title
  const char* keptSources;    // an old source in this comma-separated list stays
  const char* frozenSources;  // an old source in this list keeps last_seen_at too
  bool withModel;
};

constexpr CatalogRowRules kCodexRows{"codex", "codex_catalog", "Codex 会话", "hook,catalog,rollout,stale",
                                     "hook,rollout,stale", false};
constexpr CatalogRowRules kWorkBuddyRows{"workbuddy",
                                         "workbuddy_catalog",
                                         "WorkBuddy 会话",
                                         "hook,workbuddy.catalog,stale",
                                         "hook,workbuddy.catalog,stale",
                                         true};
constexpr CatalogRowRules kAntigravityRows{"antigravity",
                                           "antigravity_catalog",
                                           "Antigravity 会话",
                                           "hook,antigravity.catalog,stale",
                                           "hook,antigravity.catalog,stale",
                                           false};

// "(column = 'a' OR column = 'b' ...)" for the values "a,b,...". SQLite
// builds a temporary index for every evaluation of an IN list of more than
// two constants, which in a statement run once per catalog row cost tens of
// milliseconds per read; plain comparisons cost nothing.
std::string anyOf(std::string_view column, std::string_view values) {
  std::string sql = "(";
  while (!values.empty()) {
    const std::size_t comma = values.find(',');
    if (sql.size() > 1) sql += " OR ";
    sql += column;
    sql += " = '";
    sql += values.substr(0, comma);
    sql += "'";
    values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
  }
  return sql + ")";
}

// New rows: hidden, detected, revision 0. Existing rows keep their state,
// revision, flags, parent, tool, error and agent type: the merge never
// revives, ends or reveals a session. Parameters: ?1 id, ?2 project name,
// ?3 title, ?4 created, ?5 updated, ?6 model (WorkBuddy), ?7 placeholder.
std::string catalogUpsertSql(const CatalogRowRules& rules) {
  std::string sql =
      "INSERT INTO sessions (id, provider_id, parent_session_id, project_name, title, state, source, first_seen_at, "
      "last_seen_at, revision, hidden, pinned, model_name, last_tool_name, error_code, agent_type) VALUES (?1, '";
  sql += rules.provider;
  sql += "', NULL, ?2, ?3, 'detected', '";
  sql += rules.rowSource;
  sql += "', ?4, ?5, 0, 1, 0, ";
  sql += rules.withModel ? "?6" : "NULL";
  sql +=
      ", NULL, NULL, NULL) ON CONFLICT(provider_id, id) DO UPDATE SET "
      "project_name = COALESCE(excluded.project_name, sessions.project_name), "
      "title = CASE WHEN excluded.title = ?7 THEN sessions.title ELSE excluded.title END, ";
  if (rules.withModel) sql += "model_name = COALESCE(excluded.model_name, sessions.model_name), ";
  sql += "first_seen_at = MIN(sessions.first_seen_at, excluded.first_seen_at), last_seen_at = CASE WHEN ";
  sql += anyOf("sessions.source", rules.frozenSources);
  sql += " OR ";
  sql += anyOf("sessions.state", "completed,failed,cancelled,closed");
  sql += " THEN sessions.last_seen_at ELSE MAX(sessions.last_seen_at, excluded.last_seen_at) END, source = CASE WHEN ";
  sql += anyOf("sessions.source", rules.keptSources);
  sql += " THEN sessions.source ELSE '";
  sql += rules.rowSource;
  sql += "' END";
  return sql;
}

const std::string& upsertSql(const CatalogRowRules& rules) {
  static const std::string codex = catalogUpsertSql(kCodexRows);
  static const std::string workBuddy = catalogUpsertSql(kWorkBuddyRows);
  static const std::string antigravity = catalogUpsertSql(kAntigravityRows);
  const std::string_view provider = rules.provider;
  if (provider == kCodexRows.provider) return codex;
  if (provider == kWorkBuddyRows.provider) return workBuddy;
  return antigravity;
}

// One row to merge; the catalog's own record reduced to what the rows need.
struct CatalogRow {
  const std::string* sessionID;
  const std::optional<std::string>* projectName;
  const std::string* title;
  Instant createdAt;
  Instant updatedAt;
  const std::optional<std::string>* modelName;  // null when the catalog has none
};

// Identifiers from a catalog enter the ledger by the same rule as event
// identifiers, so every session the merge writes can later take events.
bool isSafeIdentifier(const std::string& id) { return SQLiteStore::isSafeLabel(id, SQLiteStore::kMaxIdentifierBytes); }

bool isAbsentOrSafe(const std::optional<std::string>& text, std::size_t maxBytes) {
  return !text || SQLiteStore::isSafeLabel(*text, maxBytes);
}

bool isAbsentOrDetected(const std::optional<AgentSession>& s) { return !s || s->state == State::Detected; }

Instant plusMillis(Instant t, std::int64_t ms) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.millis, ms, &out)) {
    out = ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return Instant::fromMillis(out);
}

// now - updatedAt in milliseconds, saturated.
std::int64_t ageMillis(Instant now, Instant updatedAt) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now.millis, updatedAt.millis, &out)) {
    out = now.millis > updatedAt.millis ? std::numeric_limits<std::int64_t>::max()
                                        : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Just after the stored session's last activity, but not before the row's time.
Instant afterLastActivity(const AgentSession& s, Instant updatedAt) {
  return std::max(plusMillis(s.lastActivityAt, 1), updatedAt);
}

// The instant N of a start or wait: the row's time for a session that has
// not run yet, else just after the stored session's last activity.
Instant nextInstant(const std::optional<AgentSession>& s, Instant updatedAt) {
  return isAbsentOrDetected(s) ? updatedAt : afterLastActivity(*s, updatedAt);
}

// The start of a session that ran entirely between two reads: a second
// before its end, not before its creation, and always before the end.
Instant shortStart(Instant createdAt, Instant updatedAt) {
  return std::min(plusMillis(updatedAt, -1), std::max(plusMillis(updatedAt, -1000), createdAt));
}

// A terminal session whose row is not newer than its last activity is the
// same turn seen again, not a new one.
bool isSameEndedTurn(const std::optional<AgentSession>& s, Instant updatedAt) {
  return s && SessionReducer::isTerminal(s->state) && updatedAt <= s->lastActivityAt;
}

// What identifies one synthesised event and what it carries.
struct CatalogEventBasis {
  std::string_view provider;
  std::string_view source;     // "workbuddy.catalog" or "antigravity.catalog"
  std::string_view idPrefix;   // replaces "sha256:" in the identifier
  std::string sessionID;
  std::optional<std::string> parentSessionID;
  std::optional<std::string> projectName;
  std::optional<std::string> cwdDigest;
  std::map<std::string, std::string> basePayload;
};

NormalizedEvent makeCatalogEvent(const CatalogEventBasis& basis, AgentEventType type, const std::string& tag,
                                 Instant occurredAt, const std::map<std::string, std::string>& extra = {}) {
  NormalizedEvent event;
  event.provider = std::string(basis.provider);
  event.source = std::string(basis.source);
  const std::string digest = NormalizedEvent::digest(
      {{"sid", basis.sessionID}, {"tag", tag}, {"ms", std::to_string(occurredAt.millis)}});
  event.eventID = std::string(basis.idPrefix) + digest.substr(kDigestPrefix.size());
  event.sessionID = basis.sessionID;
  event.parentSessionID = basis.parentSessionID;
  event.type = type;
  event.occurredAt = occurredAt;
  event.payload = basis.basePayload;
  for (const auto& [key, value] : extra) event.payload[key] = value;
  event.payloadDigest = NormalizedEvent::digest(event.payload);
  // A stored name or digest that an event could not carry (a project name
  // over 128 bytes) is left out, so the row's events still apply.
  if (basis.projectName && AgentEventValidator::isValidProjectName(*basis.projectName)) {
    event.projectName = basis.projectName;
  }
  if (basis.cwdDigest && AgentEventValidator::isValidCwdDigest(*basis.cwdDigest)) event.cwdDigest = basis.cwdDigest;
  return event;
}

// The merge phase shared by the three catalogs: the provider row and one
// upserted session row per accepted summary, in one transaction.
Result<void, StoreError> mergeCatalogRows(SQLiteStatementCache& statements, const CatalogRowRules& rules,
                                                 const std::vector<CatalogRow>& rows) {
  auto transaction = SQLiteTransaction::begin(statements);
  if (!transaction.ok()) return Err(transaction.error());
  const std::string displayName = ProviderDisplayName::name(rules.provider);
  if (auto provider = statements.execute(kInsertProvider, {SQLiteValue::text(rules.provider),
                                                           SQLiteValue::text(displayName)});
      !provider.ok()) {
    return provider;
  }
  for (const CatalogRow& row : rows) {
    const std::optional<std::string> noModel;
    const std::optional<std::string>& model = row.modelName != nullptr ? *row.modelName : noModel;
    auto merged = statements.execute(
        upsertSql(rules), {SQLiteValue::text(*row.sessionID), SQLiteValue::optionalText(*row.projectName),
                           SQLiteValue::text(*row.title), SQLiteValue::integer(row.createdAt.millis),
                           SQLiteValue::integer(row.updatedAt.millis), SQLiteValue::optionalText(model),
                           SQLiteValue::text(rules.placeholder)});
    if (!merged.ok()) return merged;
  }
  return transaction->commit();
}


// Applies the synthesised events of one catalog row and collects the
// reported ones that were applied.
class CatalogEventApplier {
 public:
  CatalogEventApplier(SQLiteStore& store, std::vector<CatalogChange>& changes, CatalogEventBasis basis)
      : store_(store), changes_(changes), basis_(std::move(basis)) {}

  CatalogEventBasis& basis() { return basis_; }

  Result<void, StoreError> apply(AgentEventType type, const std::string& tag, Instant at,
                                 const std::map<std::string, std::string>& extra = {}, bool reported = true) {
    const NormalizedEvent event = makeCatalogEvent(basis_, type, tag, at, extra);
    auto applied = store_.apply(event);
    if (!applied.ok()) return Err(applied.error());
    if (reported && applied->kind == EventApplyResult::Kind::Applied) {
      changes_.push_back({*applied->session, applied->previous, event});
    }
    return {};
  }

  // A session that started and ended between two reads gets both; only the
  // end is reported. The start is not stale although it lies before the
  // detected row's time: apply lowers a detected catalog row's last activity.
  Result<void, StoreError> applyShortSession(Instant createdAt, Instant updatedAt, const char* startTag,
                                             const std::function<Result<void, StoreError>()>& end) {
    if (auto started = apply(AgentEventType::SessionStarted, startTag, shortStart(createdAt, updatedAt), {}, false);
        !started.ok()) {
      return started;
    }
    return end();
  }

 private:
  SQLiteStore& store_;
  std::vector<CatalogChange>& changes_;
  CatalogEventBasis basis_;
};

// A "working" status starts a turn unless the session already works, the
// status is older than 6 hours, or it is the ended turn seen again.
bool startsWork(const std::optional<AgentSession>& s, std::int64_t age, Instant updatedAt) {
  return age <= kMaxWorkingAgeMillis && !(s && s->state == State::Working) && !isSameEndedTurn(s, updatedAt);
}

// A completion the ledger never saw running, reported after the monitor
// started and recently: the session ran entirely between two reads.
bool isUnseenShortSession(const std::optional<AgentSession>& s, std::optional<Instant> monitorStartedAt,
                          Instant updatedAt, std::int64_t age) {
  return isAbsentOrDetected(s) && monitorStartedAt && updatedAt > *monitorStartedAt &&
         age >= kShortSessionMinAgeMillis && age <= kShortSessionMaxAgeMillis;
}

}  // namespace

Result<void, StoreError> SQLiteStore::synchronizeCodexThreadCatalog(const std::vector<CodexThreadSummary>& summaries) {
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  std::vector<CatalogRow> rows;
  for (const CodexThreadSummary& s : summaries) {
    if (!isSafeIdentifier(s.sessionID) || !isSafeLabel(s.title, kMaxTitleBytes) ||
        !isAbsentOrSafe(s.projectName, kMaxProjectNameBytes)) {
      continue;
    }
    rows.push_back({&s.sessionID, &s.projectName, &s.title, s.createdAt, s.updatedAt, nullptr});
  }
  // An empty read still ensures the provider row and marks the snapshot.
  if (auto merged = mergeCatalogRows(*statements_, kCodexRows, rows); !merged.ok()) return merged;
  markSessionSnapshotDirty();
  return {};
}

Result<std::vector<CatalogChange>, StoreError> SQLiteStore::synchronizeWorkBuddyCatalog(
    const std::vector<WorkBuddySessionSummary>& summaries, Instant now, std::optional<Instant> monitorStartedAt) {
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  std::vector<const WorkBuddySessionSummary*> kept;
  std::vector<CatalogRow> rows;
  for (const WorkBuddySessionSummary& s : summaries) {
    if (!isSafeIdentifier(s.sessionID) || !isSafeLabel(s.title, kMaxTitleBytes) ||
        !isAbsentOrSafe(s.projectName, kMaxProjectNameBytes) || !isAbsentOrSafe(s.modelName, kMaxModelNameBytes)) {
      continue;
    }
    kept.push_back(&s);
    rows.push_back({&s.sessionID, &s.projectName, &s.title, s.createdAt, s.updatedAt, &s.modelName});
  }
  std::vector<CatalogChange> changes;
  if (kept.empty()) return changes;
  if (auto merged = mergeCatalogRows(*statements_, kWorkBuddyRows, rows); !merged.ok()) return Err(merged.error());
  markSessionSnapshotDirty();

  // Oldest first, so a session's events come in the order they happened;
  // the reader lists newest first, and equal times keep its order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->updatedAt < b->updatedAt; });

  for (const WorkBuddySessionSummary* summary : kept) {
    auto stored = session("workbuddy", summary->sessionID);
    if (!stored.ok()) return Err(stored.error());
    const std::optional<AgentSession> s = std::move(stored).value();
    // A sub-agent session came from events; its row is not this catalog's.
    if (s && s->parentSessionID) continue;
    auto source = sessionSource("workbuddy", summary->sessionID);
    if (!source.ok()) return Err(source.error());
    const bool hookDriven = *source == "hook";
    const Instant updatedAt = summary->updatedAt;
    const std::int64_t age = ageMillis(now, updatedAt);

    CatalogEventApplier events(*this, changes,
                               {"workbuddy", "workbuddy.catalog", "wbcat-", summary->sessionID, std::nullopt,
                                summary->projectName, summary->cwdDigest, {}});
    if (summary->modelName) events.basis().basePayload["model"] = *summary->modelName;
    // The failure sits after whatever the session did last, which may be the
    // start just synthesised for it.
    const auto applyFailure = [&]() -> Result<void, StoreError> {
      auto current = session("workbuddy", summary->sessionID);
      if (!current.ok()) return Err(current.error());
      const Instant at = *current ? afterLastActivity(**current, updatedAt) : updatedAt;
      return events.apply(AgentEventType::SessionEnded, "ended:failed", at,
                          {{"result", "failed"}, {"error_code", "workbuddy_failed"}});
    };
    // A hook-driven session is ended by a row only when the row is newer
    // than the hook's last event.
    const bool endsActive = s && SessionReducer::isActive(s->state) && !(hookDriven && updatedAt <= s->lastActivityAt);

    const std::string& status = summary->rawStatus;
    Result<void, StoreError> outcome;
    if (status == "planning" || status == "working" || status == "streaming") {
      if (startsWork(s, age, updatedAt)) {
        outcome = events.apply(AgentEventType::UserPrompt, "working:" + status, nextInstant(s, updatedAt));
      }
    } else if (status == "pending" || status == "waiting_permission" || status == "waiting_question" ||
               status == "paused") {
      // A permission wait is answered in WorkBuddy itself: a question here,
      // never an approval the island could grant.
      if (age <= kMaxWorkingAgeMillis && !(s && SessionReducer::isWaiting(s->state)) &&
          !isSameEndedTurn(s, updatedAt)) {
        outcome = events.apply(AgentEventType::QuestionRequested, "waiting:" + status, nextInstant(s, updatedAt));
      }
    } else if (status == "completed" || status == "archived" || status == "idle" || status == "active") {
      if (endsActive) {
        outcome = events.apply(AgentEventType::SessionEnded, "ended:completed", afterLastActivity(*s, updatedAt),
                               {{"result", "completed"}});
      } else if (status == "completed" && isUnseenShortSession(s, monitorStartedAt, updatedAt, age)) {
        outcome = events.applyShortSession(summary->createdAt, updatedAt, "fast-start", [&] {
          return events.apply(AgentEventType::SessionEnded, "fast-completed", updatedAt, {{"result", "completed"}});
        });
      }
    } else if (status == "failed" || status == "error") {
      if (isAbsentOrDetected(s) && monitorStartedAt && updatedAt > *monitorStartedAt) {
        // No lower bound on the age here: a failure stamped ahead of our
        // clock still fails the session.
        if (age <= kShortSessionMaxAgeMillis) {
          outcome = events.applyShortSession(summary->createdAt, updatedAt, "fast-fail-start", applyFailure);
        }
      } else if (s && SessionReducer::isActive(s->state) && !(hookDriven && updatedAt < s->lastActivityAt)) {
        // Strict: a failure at the very time of the hook's last event still
        // fails the session; a completion at that time does not end it.
        outcome = applyFailure();
      }
    } else if (status == "interrupted" || status == "terminated") {
      if (endsActive) {
        outcome = events.apply(AgentEventType::SessionEnded, "ended:cancelled", afterLastActivity(*s, updatedAt),
                               {{"result", "cancelled"}});
      }
    }
    if (!outcome.ok()) return Err(outcome.error());
  }
  return changes;
}

Result<std::vector<CatalogChange>, StoreError> SQLiteStore::synchronizeAntigravityCatalog(
    const std::vector<AntigravitySessionSummary>& summaries, Instant now, std::optional<Instant> monitorStartedAt) {
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  std::vector<const AntigravitySessionSummary*> kept;
  std::vector<CatalogRow> roots;
  for (const AntigravitySessionSummary& s : summaries) {
    if (!isSafeIdentifier(s.sessionID) || !isSafeLabel(s.title, kMaxTitleBytes) ||
        !isAbsentOrSafe(s.projectName, kMaxProjectNameBytes) || !isAbsentOrSafe(s.agentType, kMaxAgentTypeBytes) ||
        (s.parentSessionID && !isSafeIdentifier(*s.parentSessionID))) {
      continue;
    }
    kept.push_back(&s);
    // A sub-agent conversation gets no row of its own: it is followed
    // through its events as a child of its parent.
    if (!s.parentSessionID) roots.push_back({&s.sessionID, &s.projectName, &s.title, s.createdAt, s.updatedAt, nullptr});
  }
  std::vector<CatalogChange> changes;
  if (kept.empty()) return changes;
  if (auto merged = mergeCatalogRows(*statements_, kAntigravityRows, roots); !merged.ok()) return Err(merged.error());
  markSessionSnapshotDirty();

  // Roots before children, so a parent's state lands before its sub-agents';
  // within each, oldest first, equal times in the reader's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    const bool aChild = a->parentSessionID.has_value();
    const bool bChild = b->parentSessionID.has_value();
    if (aChild != bChild) return !aChild;
    return a->updatedAt < b->updatedAt;
  });

  for (const AntigravitySessionSummary* summary : kept) {
    const bool isChild = summary->parentSessionID.has_value();
    std::string sessionID = summary->sessionID;
    if (isChild) {
      sessionID = "subagent:" + summary->sessionID;
      // Too long for an identifier: a fixed-length name derived from it, the
      // same on every read.
      if (sessionID.size() > kMaxIdentifierBytes) {
        sessionID = "subagent:" + NormalizedEvent::digest({{"sid", summary->sessionID}}).substr(kDigestPrefix.size());
      }
    }
    auto stored = session("antigravity", sessionID);
    if (!stored.ok()) return Err(stored.error());
    const std::optional<AgentSession> s = std::move(stored).value();
    const Instant updatedAt = summary->updatedAt;
    const std::int64_t age = ageMillis(now, updatedAt);
    const std::string& status = summary->normalizedStatus;
    CatalogEventApplier events(*this, changes,
                               {"antigravity", "antigravity.catalog", "agycat-", sessionID, summary->parentSessionID,
                                summary->projectName, summary->cwdDigest, {}});

    Result<void, StoreError> outcome;
    if (isChild) {
      events.basis().basePayload["agent_id"] = summary->sessionID;
      if (summary->agentType) events.basis().basePayload["agent_type"] = *summary->agentType;
      if (status == "working") {
        if (startsWork(s, age, updatedAt)) {
          outcome = events.apply(AgentEventType::SubagentStarted, "subagent:working", nextInstant(s, updatedAt));
        }
      } else if (status == "completed" || status == "cancelled") {
        // Never created as finished: a child first seen after it ended stays unknown.
        if (s && s->state == State::Working) {
          outcome = events.apply(AgentEventType::SubagentFinished, "subagent:finished",
                                 afterLastActivity(*s, updatedAt));
        }
      }
    } else {
      auto source = sessionSource("antigravity", sessionID);
      if (!source.ok()) return Err(source.error());
      const bool hookDriven = *source == "hook";
      const bool endsActive =
          s && SessionReducer::isActive(s->state) && !(hookDriven && updatedAt <= s->lastActivityAt);
      if (status == "working") {
        if (startsWork(s, age, updatedAt)) {
          outcome = events.apply(AgentEventType::UserPrompt, "working", nextInstant(s, updatedAt));
        }
      } else if (status == "completed") {
        if (endsActive) {
          outcome = events.apply(AgentEventType::SessionEnded, "ended:completed", afterLastActivity(*s, updatedAt),
                                 {{"result", "completed"}});
        } else if (isUnseenShortSession(s, monitorStartedAt, updatedAt, age)) {
          outcome = events.applyShortSession(summary->createdAt, updatedAt, "fast-start", [&] {
            return events.apply(AgentEventType::SessionEnded, "fast-completed", updatedAt, {{"result", "completed"}});
          });
        }
      } else if (status == "cancelled" && endsActive) {
        outcome = events.apply(AgentEventType::SessionEnded, "ended:cancelled", afterLastActivity(*s, updatedAt),
                               {{"result", "cancelled"}});
      }
    }
    if (!outcome.ok()) return Err(outcome.error());
  }
  return changes;
}

}  // namespace velmoran::ledger
