#pragma once

#include <chrono>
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

using AntigravityDatabaseStamp = CatalogDatabaseStamp;

// Reads Antigravity's conversation summaries
// (~/.gemini/antigravity/conversation_summaries.db, table
// `conversation_summaries`), sub-agent conversations included, into
// AntigravitySessionSummary values with a normalised status. No
// conversation text is read, only the columns of its query.
//
// Stateless and blocking, and fails as WorkBuddyCatalogReader does.
struct AntigravityCatalogReader {
  static constexpr std::string_view kDefaultTitle = "Antigravity 会话";
  static constexpr int kDefaultLimit = 80;

  struct Workspace {
    std::optional<std::string> projectName;
    std::optional<std::string> cwdDigest;
    friend bool operator==(const Workspace&, const Workspace&) = default;
  };

  static std::string defaultDatabasePath(const std::string& home);
  static std::optional<AntigravityDatabaseStamp> currentStamp(const std::string& databasePath);
  // Newest modification first.
  [[nodiscard]] static Result<std::vector<ledger::AntigravitySessionSummary>, CatalogDatabaseError> readSummaries(
      const std::string& databasePath, int limit = kDefaultLimit, const CatalogReadLimits& limits = {});
  // ISO 8601 text with a zone ("T" or one space between date and time, any
  // fraction cut or filled to milliseconds); none for numbers, years
  // 0001/1969/1970, and instants outside 2000 to 2100.
  static std::optional<Instant> parseTimestamp(const std::optional<std::string>& text);
  // A workspace list longer than this is refused unread; one this long
  // holds at most some thousands of folders.
  static constexpr std::size_t kMaxWorkspaceBytes = 64 * 1024;
  static constexpr std::uint64_t kMaxWorkspaceValues = 4096;
  // Project name and directory digest of the first entry of a JSON array
  // of paths or file URLs; both none when it is not one, or when it is
  // over the byte or value budget or not read through by `deadline`.
  static Workspace parseWorkspaceURIs(const std::optional<std::string>& text,
                                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  static std::optional<std::string> sanitizeTitle(const std::optional<std::string>& title);
};

}  // namespace velmoran::catalogs
