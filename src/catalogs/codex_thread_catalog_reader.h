#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogs/codex_app_server_connection.h"
#include "ledger/catalog_records.h"
#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran::catalogs {

// Why the Codex thread list could not be read. Each description starts with
// a stable code and a full-width colon; the monitoring code shows it.
struct CodexThreadCatalogError {
  enum class Code {
    ServerError,  // an "error" answer (stage and code kept)
    UnexpectedEOF,
    MalformedResponse,
    ExecutableUnavailable,
    NodeUnavailable,
    ProcessFailure,
    CursorLoop,
    TimedOut,
    TooManyThreads,
  };
  Code code = Code::ProcessFailure;
  std::string stage;  // "initialize", "thread/list", ...
  std::optional<std::int64_t> serverCode;
  std::string detail;  // for the log

  std::string description() const;
  friend bool operator==(const CodexThreadCatalogError& a, const CodexThreadCatalogError& b) {
    return a.code == b.code && a.stage == b.stage && a.serverCode == b.serverCode;
  }
};

// One read of the Codex thread catalog.
struct CodexThreadCatalogReadResult {
  enum class Source { AppServer, SessionIndexFallback };

  // Listed threads in listing order, default titles filled from the index;
  // empty in a fallback.
  std::vector<ledger::CodexThreadSummary> summaries;
  // Index entries the listing did not hold; every index entry in a fallback.
  std::vector<ledger::CodexThreadSummary> indexOnlySummaries;
  Source source = Source::AppServer;
  std::optional<std::string> appServerError;  // the failure's description in a fallback
  int pagesRead = 0;
};

// Lists the Codex threads on this machine through the app-server
// ("thread/list", newest first, 100 a page) and turns each into a
// CodexThreadSummary; an unnamed thread takes its name from the session
// index. When the app-server cannot be used and the index has entries, the
// index alone is the answer, with the failure's text beside it.
//
// Blocks for the whole exchange (the connection's time limit, 20 s by
// default, plus stopping a child it started); run it on a worker through
// BlockingIO. Stateless. A connection passed in is used by this read alone
// and left running; one started here is stopped on every path.
struct CodexThreadCatalogReader {
  static constexpr double kDefaultTimeoutSeconds = 20;
  static constexpr int kPageSize = 100;
  static constexpr int kFullSyncPageLimit = 100;
  static constexpr int kIncrementalPageLimit = 3;
  static constexpr double kStopMarginSeconds = 120;
  static constexpr std::size_t kMaxThreads = 10000;

  struct Request {
    bool fullSync = true;
    std::optional<Instant> lastSyncAt;  // the last successful sync
    // Index summaries the caller holds (also when empty); none: read the
    // index of the connection options' home.
    std::optional<std::vector<ledger::CodexThreadSummary>> sessionIndexSummaries;
  };

  // `options` start the child when no `connection` is given; their home is
  // also where the index is read. `now` stands in for missing thread times
  // and is the time of index summaries.
  [[nodiscard]] static Result<CodexThreadCatalogReadResult, CodexThreadCatalogError> readWithFallback(
      const Request& request, const CodexAppServerConnection::Options& options, Instant now,
      CodexAppServerConnection* connection = nullptr);
  // A full sync: the listed summaries only (none when it fell back to the
  // index of the options' home).
  [[nodiscard]] static Result<std::vector<ledger::CodexThreadSummary>, CodexThreadCatalogError> read(
      const CodexAppServerConnection::Options& options, Instant now);

  struct Listing {
    std::vector<ledger::CodexThreadSummary> summaries;
    int pagesRead = 0;
  };
  // The listing itself over an open connection (initialised here when it
  // was not yet).
  [[nodiscard]] static Result<Listing, CodexThreadCatalogError> list(CodexAppServerConnection& connection,
                                                                     bool fullSync,
                                                                     std::optional<Instant> lastSyncAt, Instant now);

  // One thread object; none without a safe "id".
  static std::optional<ledger::CodexThreadSummary> summaryFromThread(const nlohmann::json& thread, Instant now);
  // A positive finite number of seconds, or of milliseconds above 1e11.
  static std::optional<Instant> instantFrom(const nlohmann::json* value);
  // "active", "idle", "completed", "closed", "notLoaded" or none.
  static std::optional<std::string> activityStatus(const nlohmann::json& thread);
  static CodexThreadCatalogError mapConnectionError(const CodexAppServerConnectionError& error);
};

}  // namespace velmoran::catalogs
