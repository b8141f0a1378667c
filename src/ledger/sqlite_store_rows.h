#pragma once

// Row conventions shared by the store's implementation files; not a public
// interface of the ledger.

#include <cstdint>
#include <string>
#include <vector>

#include "ledger/agent_session.h"
#include "ledger/sqlite_statement.h"
#include "ledger/store_error.h"
#include "platform/random_uuid.h"
#include "platform/result.h"

namespace velmoran::ledger {

// The sixteen columns every session query reads, in readSessionRow's order;
// the last says whether the user ignored the session.
inline constexpr const char* kSessionColumns =
    "provider_id, id, parent_session_id, project_name, title, state, model_name, last_tool_name, error_code, "
    "first_seen_at, last_seen_at, revision, hidden, pinned, agent_type, "
    "EXISTS (SELECT 1 FROM ignored_sessions i WHERE i.provider_id = sessions.provider_id "
    "AND i.session_id = sessions.id)";

// The longest title a session row takes, in UTF-8 bytes.
inline constexpr std::size_t kMaxTitleBytes = 480;

// The provider row written before a provider's first session row; an
// existing row is left as it is. Parameters: id, display name.
inline constexpr const char* kInsertProvider =
    "INSERT INTO providers (id, display_name, enabled, connection_state, capabilities_json, config_revision) "
    "VALUES (?, ?, 1, 'connected', '{}', 1) ON CONFLICT(id) DO NOTHING";

// A work interval longer than this is "long". The period reads find the
// intervals running into a period in two bounded index ranges: a short one
// started at most this long before the period, a long one in the partial
// index of long intervals by end. An agent's turn rarely runs for hours, and
// a session silent for six hours is closed as stale, so long ones are few.
// The partial index's WHERE and the query's term must be the same text for
// SQLite to use the index.
inline constexpr std::int64_t kLongWorkIntervalMillis = 6 * 3600 * 1000;
const std::string& longWorkIntervalSql();  // "end_at - start_at > 21600000"

// "('codex','workbuddy',...)": the validator's provider list as an SQL list,
// for "provider_id IN " in the store's own texts.
const std::string& supportedProvidersSql();

// A session from a row of kSessionColumns. NULLs read as the defaults a
// damaged or foreign row needs: provider "codex", title "工作会话", state
// detected (also for a state text that names none), times 0, flags false.
AgentSession readSessionRow(const SQLiteStatement& row);
// Steps a statement over kSessionColumns to its end, reading every row; a
// step that is neither a row nor done is the error.
[[nodiscard]] Result<std::vector<AgentSession>, StoreError> collectSessionRows(SQLiteStatement& stmt);

}  // namespace velmoran::ledger
