#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/agent_event_validator.h"
#include "ledger/agent_session.h"
#include "ledger/catalog_records.h"
#include "ledger/ledger_records.h"
#include "ledger/normalized_event.h"
#include "ledger/sqlite_statement.h"
#include "ledger/store_error.h"
#include "platform/result.h"
#include "platform/scheduler.h"

namespace velmoran {
class Clock;
}

namespace velmoran::ledger {

// How the application wants its ledger opened.
struct SQLiteStoreOptions {
  // Absent: AppPaths::current().ledgerPath(). The snapshot lies beside it.
  std::optional<std::string> databasePath;
  // Delay between a change and the snapshot write; negative or NaN gives 0.
  double snapshotDelaySeconds = 5.0;
  // Wall clock for stored times; absent: the system clock. Borrowed for the
  // store's life.
  const Clock* clock = nullptr;
  // Measures the snapshot delay. Absent: the snapshot is written only by
  // flushSnapshot(). Borrowed for the store's life.
  Scheduler* timer = nullptr;
  // Runs a task on the ledger executor; the timer's task hops back through it
  // before it touches the store. Absent: the task runs where the timer fires.
  std::function<void(std::function<void()>)> runOnLedger;
};

// Appends events to the ledger file companion.sqlite, keeps the session
// snapshot beside it and answers every query on them. Owns its connection
// and prepared statements; the application's backend owns the store.
//
// Not thread-safe: every call, and the store's destruction, happens on the
// ledger executor (one serial executor), so a transaction never interleaves
// with another operation. Writes run in one "BEGIN IMMEDIATE" transaction;
// a failed write rolls back and the file stays valid. While the ledger is
// read-only every writing operation refuses with StoreError::readOnly() and
// nothing is written to the file, until reopenForWriting() succeeds. A
// damaged file is never written again: replaceDamagedFile() keeps it aside
// as it is and starts a fresh ledger in its place.
class SQLiteStore {
 public:
  enum class Mode {
    ReadWrite,     // opened, created or migrated for writing
    ReadOnly,      // a validated database that cannot be written
    SnapshotOnly,  // no database; sessions come from the snapshot file
  };

  static constexpr std::int32_t kSchemaVersion = 2;
  static constexpr int kBusyTimeoutMillis = 2000;
  // The event rule, so every identifier the store takes can later take events.
  static constexpr std::size_t kMaxIdentifierBytes = AgentEventValidator::kMaxIdentifierBytes;

  // Opens, creates or migrates the ledger; falls back to a read-only database,
  // then to the snapshot alone. Fails when none of these can serve, or when
  // the ledger's folder cannot be created or made private (StoreError::File).
  // A file it cannot use is never emptied or recreated.
  [[nodiscard]] static Result<std::unique_ptr<SQLiteStore>, StoreError> open(SQLiteStoreOptions options = {});
  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  static std::string defaultDatabasePath();

  // --- State -------------------------------------------------------------
  bool isReadOnly() const { return isReadOnly_; }
  Mode mode() const;
  const std::string& databasePath() const { return databasePath_; }
  const std::string& snapshotPath() const { return snapshotPath_; }
  double snapshotDelaySeconds() const { return snapshotDelay_; }

  std::int64_t snapshotWriteCount() const { return snapshotWriteCount_; }

  // --- Applying events -----------------------------------------------------
  // Records one event and folds it into its session, in one transaction:
  // applied, stale (only the event row is kept) or duplicate (nothing
  // written). Validation failure: StoreError::invalidEvent, nothing written.
  [[nodiscard]] Result<EventApplyResult, StoreError> apply(const NormalizedEvent& event);
  // Runs `work` inside one transaction, so the events it applies are
  // committed, and synced to disk, once for the whole burst. Each apply in it
  // still succeeds or rolls back on its own; an error `work` returns, a
  // transaction that cannot begin or a failing closing commit undoes them
  // all and is returned. Without a writable database `work` simply runs.
  [[nodiscard]] Result<void, StoreError> inOneTransaction(const std::function<Result<void, StoreError>()>& work);
  // Whether an event that made `updated` out of `previous` shows a hidden
  // session again.
  static bool shouldRevealHiddenSession(const std::optional<AgentSession>& previous, const AgentSession& updated,
                                        const NormalizedEvent& event);

  // --- Session list and snapshot -------------------------------------------
  // Every stored session of a supported provider, pinned first, then the
  // latest activity first. Without a database, or when the file fails
  // underneath, the held snapshot list.
  [[nodiscard]] Result<std::vector<AgentSession>, StoreError> sessions();
  // The first `limit` sessions of that list, in its order, cut in SQL: what
  // a caller can hold costs the same however many sessions the ledger keeps.
  // The held snapshot list is refreshed only by the whole list.
  [[nodiscard]] Result<std::vector<AgentSession>, StoreError> recentSessions(std::size_t limit);
  // Writes the snapshot now when a change waits for it (also at shutdown).
  [[nodiscard]] Result<void, StoreError> flushSnapshot();

  // --- Interaction audit ---------------------------------------------------
  // Moves an available approval to submitted and records the attempt; false
  // when there is no such available request for this session.
  [[nodiscard]] Result<bool, StoreError> recordApprovalAttempt(std::string_view provider, std::string_view sessionID,
                                                               std::string_view requestID, bool allow);
  // The same for a Codex desktop question answered from the island.
  [[nodiscard]] Result<bool, StoreError> recordCodexDesktopInteractiveAttempt(std::string_view sessionID,
                                                                              std::string_view requestID);
  [[nodiscard]] Result<void, StoreError> confirmCodexDesktopInteractiveAttempt(std::string_view sessionID,
                                                                               std::string_view requestID);
  // Submitted attempts become unconfirmed with `errorCode`; an available
  // request expires, a submitted one becomes unconfirmed. `requestKey` is a
  // request identifier, or codexDesktopRequestKey() for a desktop question.
  [[nodiscard]] Result<void, StoreError> markInteractionUnconfirmed(std::string_view requestKey,
                                                                    std::string_view errorCode);
  [[nodiscard]] Result<void, StoreError> markCodexDesktopQuestionUnconfirmed(std::string_view sessionID,
                                                                             std::string_view requestID,
                                                                             std::string_view errorCode);
  [[nodiscard]] Result<std::optional<InteractionAuditRecord>, StoreError> interactionAudit(std::string_view requestKey);
  [[nodiscard]] Result<std::optional<std::string>, StoreError> storedInteractionPayloadJSON(std::string_view requestKey);
  // The key under which a Codex desktop question is kept: "codex:" + byte
  // length of the conversation + ":" + conversation + ":" + request. The
  // desktop numbers requests per conversation, so two conversations may ask
  // under one identifier; approvals (and questions stored before) are kept
  // under their request identifier alone.
  static std::string codexDesktopRequestKey(std::string_view sessionID, std::string_view requestID);
  static constexpr std::size_t kMaxRequestKeyBytes = 2 * kMaxIdentifierBytes + 16;

  // --- Settings, notification receipts and lookups -------------------------
  // The stored JSON bytes of a setting; absent without a database or row.
  [[nodiscard]] Result<std::optional<std::string>, StoreError> settingData(std::string_view key);
  // Stores the bytes (as UTF-8 text, invalid sequences replaced) under the key.
  [[nodiscard]] Result<void, StoreError> setSettingData(std::string_view bytes, std::string_view key);
  // True only for the first claim of a key, ever, in this ledger file.
  [[nodiscard]] Result<bool, StoreError> claimNotification(std::string_view key, std::string_view kind);
  // Whether the ledger holds this event (provider, event id, payload digest).
  [[nodiscard]] Result<bool, StoreError> containsEvent(const NormalizedEvent& event);
  [[nodiscard]] Result<std::optional<std::string>, StoreError> storedEventPayloadJSON(std::string_view provider,
                                                                                     std::string_view eventID);
  // "ok" for a healthy file, "snapshot" without a database.
  [[nodiscard]] Result<std::string, StoreError> integrityCheck();
  // The persistence status line: a damaged file and where it is kept, the
  // read-only notice or why held events wait, how many were dropped; else
  // the last snapshot write error; else absent (the ledger takes writes).
  std::optional<std::string> statusNotice() const;

  // --- Recovering writes ---------------------------------------------------
  // What the caller holds back for the ledger while it cannot take writes,
  // for the status line.
  struct WriteBacklog {
    std::size_t waiting = 0;          // events held, written once the cause passes
    std::uint64_t dropped = 0;        // held events dropped beyond the caller's bound
    std::optional<StoreError> cause;  // the passing failure that holds them
  };
  void setWriteBacklog(WriteBacklog backlog) { backlog_ = std::move(backlog); }
  // Whether a read-only ledger may take writes again once its cause passes
  // (a lock, the file's mode, a read-only folder, a full disk); not for a
  // file of a newer schema.
  bool mayBecomeWritable() const { return isReadOnly_ && !permanentlyReadOnly_ && !damaged_; }
  // Makes a read-only ledger writable again where the cause has passed: the
  // file has a write bit, its folder can be made private and the read-write
  // opening with its repairs succeeds. The read-only connection serves on
  // when it fails, and the failure says why (StoreError::readOnly() for the
  // file's mode or its folder).
  [[nodiscard]] Result<void, StoreError> reopenForWriting();
  // Whether a statement or an opening met a damaged file that is not yet
  // replaced.
  bool isDamaged() const { return damaged_; }
  // Renames the damaged file (with its -wal and -shm) to
  // "<name>.damaged-<UTC time>" beside it, unchanged, opens a fresh ledger
  // in its place and carries over every row SQLite can still read. On
  // failure the store serves read-only as far as it can and stays damaged.
  [[nodiscard]] Result<void, StoreError> replaceDamagedFile();

  // True when the text is 1 to maxBytes UTF-8 bytes with no control character.
  static bool isSafeLabel(std::string_view text, std::size_t maxBytes);

 private:
  explicit SQLiteStore(SQLiteStoreOptions options);

  // Opening.
  [[nodiscard]] Result<void, StoreError> openDatabase();
  [[nodiscard]] Result<void, StoreError> openReadWrite();
  // A read-write connection, created, migrated, checked and repaired.
  [[nodiscard]] Result<SQLiteConnection, StoreError> openWritableConnection();
  [[nodiscard]] Result<void, StoreError> runOpeningRepairs(sqlite3* db);
  bool fileModeAllowsWriting() const;
  // Copies what SQLite can read of the damaged copy at `path`; the numbers
  // of sessions and events carried.
  [[nodiscard]] Result<std::pair<std::int64_t, std::int64_t>, StoreError> carryOverReadableRows(
      const std::string& path);
  [[nodiscard]] Result<void, StoreError> noteFailure(StoreError error);
  // Tries the read-only connection; false when the store cannot serve.
  bool fallBackToReadOnly();
  void adoptConnection(SQLiteConnection connection);
  void closeConnection();

  // Applying (inside the caller's transaction).
  [[nodiscard]] Result<std::optional<AgentSession>, StoreError> session(std::string_view provider,
                                                                        std::string_view sessionID);
  // Everything an applied event changes besides its own row: the session
  // (with event.source), its task, its work interval and the audit.
  [[nodiscard]] Result<void, StoreError> writeAppliedEvent(const NormalizedEvent& event, const AgentSession& updated);
  [[nodiscard]] Result<void, StoreError> upsert(const AgentSession& session, std::string_view source);
  [[nodiscard]] Result<void, StoreError> updateTask(const NormalizedEvent& event, const AgentSession& session);
  [[nodiscard]] Result<void, StoreError> updateWorkIntervals(const NormalizedEvent& event, const AgentSession& session);
  [[nodiscard]] Result<void, StoreError> updateInteractionAudit(const NormalizedEvent& event);
  [[nodiscard]] Result<void, StoreError> confirmApprovalByToolName(const NormalizedEvent& event,
                                                                   std::string_view toolName);
  [[nodiscard]] Result<void, StoreError> closeOpenInteractions(std::string_view provider, std::string_view sessionID,
                                                               std::string_view errorCode);
  [[nodiscard]] Result<bool, StoreError> recordAttempt(std::string_view updateSql,
                                                       std::initializer_list<SQLiteValue> requestKey,
                                                       std::string_view requestID, std::string_view status);

  // Session list and snapshot.
  [[nodiscard]] Result<std::vector<AgentSession>, StoreError> listSessions(std::optional<std::size_t> limit);
  [[nodiscard]] Result<std::vector<AgentSession>, StoreError> readSessionRows(
      std::optional<std::size_t> limit = std::nullopt);
  void markSessionSnapshotDirty();
  void onSnapshotTimer(std::uint64_t generation);
  void cancelSnapshotTimer();
  [[nodiscard]] Result<void, StoreError> writeSessionSnapshot(const std::vector<AgentSession>& sessions);

  std::int64_t nowMillis() const;
  [[nodiscard]] Result<void, StoreError> requireWritable() const;
  [[nodiscard]] Result<void, StoreError> requireDatabase() const;

  SQLiteStoreOptions options_;
  const Clock* clock_;
  std::string databasePath_;
  std::string snapshotPath_;
  double snapshotDelay_ = 5.0;

  SQLiteConnection db_;
  std::unique_ptr<SQLiteStatementCache> statements_;  // of db_; destroyed before it
  bool isReadOnly_ = false;
  bool permanentlyReadOnly_ = false;  // a newer schema: no reopening helps
  bool damaged_ = false;              // met a damaged file not yet replaced
  // The damaged file kept aside, and what was carried from it.
  struct DamagedCopy {
    std::string fileName;
    std::int64_t sessions = 0;
    std::int64_t events = 0;
  };
  std::optional<DamagedCopy> damagedCopy_;
  WriteBacklog backlog_;

  // The snapshot: the list last read from the file or last listed, whether
  // one is held, whether a change still waits for the file, and the pending
  // delayed write (its timer id and a generation that retires stale timers).
  std::vector<AgentSession> snapshotSessions_;
  bool hasSnapshot_ = false;
  bool snapshotNeedsRefresh_ = false;
  std::optional<Scheduler::TaskId> snapshotTimer_;
  std::uint64_t snapshotGeneration_ = 0;
  std::int64_t snapshotWriteCount_ = 0;
  std::optional<std::string> snapshotWriteError_;
  // The timer's task holds this weakly: a store that is gone writes nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  // ==== Maintenance, catalog merges, Codex evidence, flags and quota =========
  // (sqlite_store_maintenance.cc, sqlite_store_catalogs.cc, sqlite_store_codex.cc,
  // sqlite_store_flags.cc). Every writer refuses a read-only ledger with
  // StoreError::readOnly() before it touches anything, runs in one immediate
  // transaction (or one statement) and marks the snapshot dirty after a
  // change to session rows.
 public:
  static constexpr double kStaleNoActivityThresholdSeconds = 21600;  // 6 hours
  static constexpr double kCodexOrphanHookThresholdSeconds = 900;    // 15 minutes

  // Replays the stored events of every session that still looks open and
  // brings its session, task and interval rows in line; returns the sessions
  // whose row was rewritten.
  [[nodiscard]] Result<std::vector<AgentSession>, StoreError> reconcilePersistedSessionStates();
  // Closes ("closed", "stale_no_activity", source "stale") working sessions
  // whose last event is strictly earlier than now minus the threshold.
  // Absent sets filter nothing; an empty onlySessionIDs closes nothing.
  [[nodiscard]] Result<std::vector<AgentSession>, StoreError> inferStaleNoActivitySessions(
      Instant now, double thresholdSeconds = kStaleNoActivityThresholdSeconds,
      const std::optional<std::set<std::string>>& providers = std::nullopt,
      const std::optional<std::set<std::string>>& onlySessionIDs = std::nullopt,
      const std::optional<std::string>& requiredSource = std::nullopt);
  // The stored row's source column; absent without a row.
  [[nodiscard]] Result<std::optional<std::string>, StoreError> sessionSource(std::string_view provider,
                                                                             std::string_view sessionID);

  // Applies a session start read from a Codex rollout file unless the stored
  // session is active, ignored, a sub-agent, or already past the start.
  // True only when the event was applied.
  [[nodiscard]] Result<bool, StoreError> recoverCodexRolloutStart(const NormalizedEvent& event);
  // Ends a working or plan-waiting Codex session with a synthetic
  // session_ended event when the evidence is newer than everything stored.
  // The session after it; absent when the evidence was not used.
  [[nodiscard]] Result<std::optional<AgentSession>, StoreError> applyCodexTerminalEvidence(
      const CodexTerminalEvidence& evidence);
  // Once per ledger: hides the visible, unpinned Codex sessions that were
  // only ever detected. The number hidden; 0 once done.
  [[nodiscard]] Result<std::int64_t, StoreError> hideHistoricalCodexSessionsIfNeeded();
  // Copies thread titles onto stored Codex sessions; placeholders and unsafe
  // titles are skipped.
  [[nodiscard]] Result<void, StoreError> updateCodexSessionTitles(const std::vector<CodexThreadSummary>& summaries);
  // Sets one title; empty identifiers or an unsafe title change nothing.
  [[nodiscard]] Result<void, StoreError> setSessionTitle(std::string_view provider, std::string_view sessionID,
                                                         std::string_view title);

  // Catalog merges. Rows whose identifiers or texts fail their checks are
  // skipped and the rest merged. A new thread becomes a hidden "detected"
  // row; Codex stops there. WorkBuddy and Antigravity then synthesise state
  // events where the catalog disagrees with the ledger, apply them, and
  // return the reported ones that were applied.
  [[nodiscard]] Result<void, StoreError> synchronizeCodexThreadCatalog(
      const std::vector<CodexThreadSummary>& summaries);
  [[nodiscard]] Result<std::vector<CatalogChange>, StoreError> synchronizeWorkBuddyCatalog(
      const std::vector<WorkBuddySessionSummary>& summaries, Instant now, std::optional<Instant> monitorStartedAt);
  [[nodiscard]] Result<std::vector<CatalogChange>, StoreError> synchronizeAntigravityCatalog(
      const std::vector<AntigravitySessionSummary>& summaries, Instant now,
      std::optional<Instant> monitorStartedAt);

  // The user's choices. A missing session row changes nothing, except that
  // ignoring one fails with SQLite's foreign-key error.
  [[nodiscard]] Result<void, StoreError> setHidden(bool hidden, std::string_view provider, std::string_view sessionID);
  [[nodiscard]] Result<void, StoreError> setPinned(bool pinned, std::string_view provider, std::string_view sessionID);
  [[nodiscard]] Result<void, StoreError> setIgnored(bool ignored, std::string_view provider,
                                                    std::string_view sessionID);
  // The session's latest work interval (the card's elapsed time).
  [[nodiscard]] Result<std::optional<WorkIntervalTiming>, StoreError> latestWorkInterval(const AgentSession& session);
  // Intervals overlapping [from, to], clipped to it, newest start first.
  [[nodiscard]] Result<std::vector<WorkIntervalRecord>, StoreError> workIntervals(Instant from, Instant to);
  // Keeps one row per provider and window: the latest reading.
  [[nodiscard]] Result<void, StoreError> saveUsageSnapshot(std::string_view provider, std::string_view source,
                                                           std::string_view windowName, double remainingValue,
                                                           std::optional<Instant> resetAt, Instant observedAt,
                                                           std::string_view status = "available");
  // The latest reading of every window of a provider, by window name.
  [[nodiscard]] Result<std::vector<UsageSnapshotRecord>, StoreError> latestUsageSnapshots(std::string_view provider);

 private:
  [[nodiscard]] Result<std::vector<AgentSession>, StoreError> readSessionsWhere(std::string_view condition);
  [[nodiscard]] Result<std::vector<NormalizedEvent>, StoreError> taskEvents(std::string_view provider,
                                                                            std::string_view sessionID);
  [[nodiscard]] Result<std::optional<Instant>, StoreError> latestEventTime(std::string_view provider,
                                                                           std::string_view sessionID);
  [[nodiscard]] Result<void, StoreError> updateReconciledSession(const AgentSession& session,
                                                                 std::string_view source);
  [[nodiscard]] Result<void, StoreError> closeOpenWorkInterval(std::string_view provider,
                                                               std::string_view sessionID, Instant endAt);
  [[nodiscard]] Result<void, StoreError> updateTaskFromReconciledSession(const AgentSession& session,
                                                                         std::optional<Instant> endAt);
  // Writes an event row unless it is stored already; true when written.
  [[nodiscard]] Result<bool, StoreError> insertEventRow(const NormalizedEvent& event, const std::string& json);
  [[nodiscard]] Result<void, StoreError> setSessionFlag(const char* sql, bool value, std::string_view provider,
                                                        std::string_view sessionID);
};

}  // namespace velmoran::ledger
