/*
 * Turns stored session rows into AgentSession values and builds two SQL fragments that other
 * statements splice into their text. A statement over kSessionColumns goes to collectSessionRows,
 * which steps it and has readSessionRow convert the current row until SQLite reports the end. Each
 * fragment is built once, on first use, and returned by reference, so the statements made from it
 * carry identical text.
 */
#include "ledger/sqlite_store_rows.h"

#include "ledger/agent_event_validator.h"

namespace velmoran::ledger {

const std::string& supportedProvidersSql() {
  static const std::string list = [] {
    std::string sql = "(";
    for (std::string_view provider : AgentEventValidator::kSupportedProviders) {
      // The size is 1 while only the opening parenthesis is there, so the first name gets no
      // comma: ('a','b').
      if (sql.size() > 1) sql += ",";
      sql += "'";
      sql += provider;
      sql += "'";
    }
    return sql + ")";
  }();
  return list;
}

const std::string& longWorkIntervalSql() {
  static const std::string sql = "end_at - start_at > " + std::to_string(kLongWorkIntervalMillis);
  return sql;
}

AgentSession readSessionRow(const SQLiteStatement& row) {
  AgentSession session;
  session.provider = row.isNull(0) ? std::string("codex") : row.text(0);
  session.sessionID = row.text(1);
  session.parentSessionID = row.optionalText(2);
  session.projectName = row.optionalText(3);
  session.title = row.isNull(4) ? std::string("工作会话") : row.text(4);
  session.state = fromRaw<AgentSessionState>(row.text(5)).value_or(AgentSessionState::Detected);
  session.modelName = row.optionalText(6);
  session.lastToolName = row.optionalText(7);
  session.errorCode = row.optionalText(8);
  session.firstSeenAt = Instant::fromMillis(row.integer(9));
  session.lastActivityAt = Instant::fromMillis(row.integer(10));
  session.revision = row.integer(11);
  session.isHidden = row.integer(12) != 0;
  session.isPinned = row.integer(13) != 0;
  session.agentType = row.optionalText(14);
  session.isIgnored = row.integer(15) != 0;
  return session;
}

Result<std::vector<AgentSession>, StoreError> collectSessionRows(SQLiteStatement& stmt) {
  std::vector<AgentSession> sessions;
  while (true) {
    auto stepped = stmt.step();
    // Rows read before the failure are dropped: a caller gets the whole list or the error.
    if (!stepped.ok()) return Err(stepped.error());
    if (*stepped == SQLiteStatement::Step::Done) return sessions;
    sessions.push_back(readSessionRow(stmt));
  }
}

}  // namespace velmoran::ledger
