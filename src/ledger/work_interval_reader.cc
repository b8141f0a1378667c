#include "ledger/work_interval_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "ledger/agent_session.h"
#include "ledger/sqlite_store.h"
#include "ledger/sqlite_store_rows.h"

namespace velmoran::ledger {

namespace {

// A period's intervals in two reads, newest first: those begun in the
// period, a range of the start index that gives that order; then those
// begun earlier and still running into it. Every first start is later than
// every second one, so the two lists follow each other.
const std::string& selectIntervalsBegunInPeriod() {
  static const std::string sql =
      std::string("SELECT id, session_id, provider_id, start_at, end_at FROM work_intervals WHERE provider_id IN ") +
      supportedProvidersSql() + " AND start_at >= ?1 AND start_at < ?2 ORDER BY start_at DESC, id DESC";
  return sql;
}

// The intervals begun before the period that end in or after it, in three
// disjoint index ranges, none of which grows with the history before the
// period: short closed ones started at most the long-interval length before
// it; open ones (a partial index holds only those); long closed ones ending
// at or after its start (a partial index holds only those). The "+" keeps
// SQLite off the start index for the last two, where "start_at < ?1" would
// be a walk through all earlier history.
const std::string& selectIntervalsRunningIntoPeriod() {
  static const std::string sql = [] {
    const std::string longInterval = longWorkIntervalSql();
    return std::string("SELECT id, session_id, provider_id, start_at, end_at FROM work_intervals WHERE id IN (") +
           "SELECT id FROM work_intervals WHERE start_at >= ?1 - " + std::to_string(kLongWorkIntervalMillis) +
           " AND start_at < ?1 AND end_at >= ?1 AND NOT (" + longInterval +
           ") UNION ALL SELECT id FROM work_intervals WHERE end_at IS NULL AND start_at < ?1"
           " UNION ALL SELECT id FROM work_intervals WHERE " +
           longInterval + " AND end_at >= ?1 AND +start_at < ?1) AND provider_id IN " + supportedProvidersSql() +
           " ORDER BY start_at DESC, id DESC";
  }();
  return sql;
}

constexpr const char* kSessionTitleAndState = "SELECT title, state FROM sessions WHERE provider_id = ? AND id = ?";

}  // namespace

WorkIntervalReader::WorkIntervalReader(SQLiteConnection connection)
    : db_(std::move(connection)), statements_(std::make_unique<SQLiteStatementCache>(db_.get())) {
  sqlite3_progress_handler(db_.get(), kProgressSteps, &WorkIntervalReader::onProgress, this);
}

WorkIntervalReader::~WorkIntervalReader() {
  statements_.reset();  // statements first: SQLite closes a connection only without them
  db_.reset();
}

Result<std::unique_ptr<WorkIntervalReader>, StoreError> WorkIntervalReader::open(const std::string& databasePath) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(databasePath.c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  SQLiteConnection connection(raw);
  if (rc != SQLITE_OK) {
    return Err(raw != nullptr ? lastError(raw) : StoreError::open(StoreError::kUnknownError));
  }
  // A WAL reader waits only while the writer's index is being rebuilt.
  sqlite3_busy_timeout(raw, SQLiteStore::kBusyTimeoutMillis);
  sqlite3_extended_result_codes(raw, 1);
  return std::unique_ptr<WorkIntervalReader>(new WorkIntervalReader(std::move(connection)));
}

int WorkIntervalReader::onProgress(void* context) {
  auto* reader = static_cast<WorkIntervalReader*>(context);
  if (reader->progressHook_) reader->progressHook_();
  return reader->cancelled_ != nullptr && reader->cancelled_->load(std::memory_order_relaxed) ? 1 : 0;
}

Result<std::vector<WorkIntervalRecord>, StoreError> WorkIntervalReader::read(Instant from, Instant to,
                                                                           const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return Err(StoreError::sqlite(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT)));
  cancelled_ = &cancelled;
  // One snapshot for both reads and the session rows: the ledger may commit
  // between two statements.
  Result<std::vector<WorkIntervalRecord>, StoreError> records = std::vector<WorkIntervalRecord>();
  if (auto begun = executeScript(db_.get(), "BEGIN"); begun.ok()) {
    records = query(*statements_, from, to);
  } else {
    records = Err(begun.error());
  }
  // An interrupt rolls the read back already; otherwise the read ends here.
  if (sqlite3_get_autocommit(db_.get()) == 0) {
    // Ignored on purpose: ending a read-only transaction changes nothing,
    // and the next BEGIN reports a connection that is still in one.
    (void)executeScript(db_.get(), "COMMIT");
  }
  cancelled_ = nullptr;
  return records;
}

Result<std::vector<WorkIntervalRecord>, StoreError> WorkIntervalReader::query(SQLiteStatementCache& statements,
                                                                            Instant from, Instant to) {
  std::vector<WorkIntervalRecord> records;
  if (from >= to) return records;
  // A period holds many intervals of few sessions: each session is read
  // once, not joined per interval. An interval without its session is left
  // out.
  struct SessionFacts {
    std::string title;
    AgentSessionState state = AgentSessionState::Detected;
  };
  std::unordered_map<std::string, std::optional<SessionFacts>> sessions;
  for (const bool begunInPeriod : {true, false}) {
    auto stmt = begunInPeriod ? statements.bound(selectIntervalsBegunInPeriod(),
                                                 {SQLiteValue::integer(from.millis), SQLiteValue::integer(to.millis)})
                              : statements.bound(selectIntervalsRunningIntoPeriod(), {SQLiteValue::integer(from.millis)});
    if (!stmt.ok()) return Err(stmt.error());
    while (true) {
      auto stepped = (*stmt)->step();
      if (!stepped.ok()) return Err(stepped.error());
      if (*stepped == SQLiteStatement::Step::Done) break;
      const SQLiteStatement& row = **stmt;
      WorkIntervalRecord record;
      record.id = row.integer(0);
      record.sessionID = row.text(1);
      record.provider = row.text(2);
      record.startAt = std::max(Instant::fromMillis(row.integer(3)), from);
      if (!row.isNull(4)) {
        record.endAt = std::min(Instant::fromMillis(row.integer(4)), to);
        if (*record.endAt < record.startAt) continue;
      }
      auto [known, added] = sessions.try_emplace(record.provider + '\n' + record.sessionID);
      if (added) {
        auto session = statements.bound(kSessionTitleAndState,
                                        {SQLiteValue::text(record.provider), SQLiteValue::text(record.sessionID)});
        if (!session.ok()) return Err(session.error());
        auto found = (*session)->step();
        if (!found.ok()) return Err(found.error());
        if (*found == SQLiteStatement::Step::Row) {
          const SQLiteStatement& facts = **session;
          known->second = SessionFacts{facts.isNull(0) ? std::string("工作会话") : facts.text(0),
                                       fromRaw<AgentSessionState>(facts.text(1)).value_or(AgentSessionState::Detected)};
        }
      }
      if (!known->second) continue;
      record.title = known->second->title;
      record.state = known->second->state;
      record.periodEnd = to;
      records.push_back(std::move(record));
    }
  }
  return records;
}

}  // namespace velmoran::ledger
