#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogs/catalog_database.h"
#include "ledger/catalog_records.h"
#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran::catalogs {

using WorkBuddyDatabaseStamp = CatalogDatabaseStamp;

// Reads WorkBuddy's own session list (~/.workbuddy/workbuddy.db, table
// `sessions`) without any hook: the most recently updated rows, each turned
// into a WorkBuddySessionSummary or skipped. Only the columns of its query
// are read; prompts, messages and tool output never are.
//
// Stateless; every call opens, uses and closes its own read-only connection
// and blocks on the file: call it off the main thread. A missing or unsafe
// database gives no stamp; a locked, corrupt or foreign one, or a read past
// its limits, gives an error; a bad row is skipped without affecting the
// others.
struct WorkBuddyCatalogReader {
  static constexpr std::string_view kDefaultTitle = "WorkBuddy 会话";
  static constexpr int kDefaultLimit = 80;

  static std::string defaultDatabasePath(const std::string& home);
  static std::optional<WorkBuddyDatabaseStamp> currentStamp(const std::string& databasePath);
  // In the query's order, newest update first.
  [[nodiscard]] static Result<std::vector<ledger::WorkBuddySessionSummary>, CatalogDatabaseError> readSummaries(
      const std::string& databasePath, int limit = kDefaultLimit, const CatalogReadLimits& limits = {});
  // The shown title: WorkBuddy's injected context block and user_message
  // tags removed, then the shared cleaning; none when nothing is left.
  static std::optional<std::string> sanitizeTitle(const std::optional<std::string>& title);
  // Seconds, or milliseconds above 10^10; none outside 2000 to 2100 (both excluded).
  static std::optional<Instant> parseTimestamp(std::int64_t value);
};

}  // namespace velmoran::catalogs
