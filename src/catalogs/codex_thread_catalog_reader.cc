/*
 * Builds the list of Codex threads from the app server's pages and fills gaps from the session
 * index. readWithFallback obtains the index first, then runs list on the caller's connection or on
 * one it starts and stops itself. list initializes the connection, follows cursors page by page
 * and turns each thread into a summary. On success mergeWithIndex joins both sources; on failure a
 * non-empty index takes the listing's place and the error is kept as text.
 */
#include "catalogs/codex_thread_catalog_reader.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "catalogs/codex_catalog_text.h"
#include "catalogs/codex_reader_support.h"
#include "catalogs/codex_session_id.h"
#include "catalogs/codex_session_index.h"

namespace velmoran::catalogs {
namespace {

using Code = CodexThreadCatalogError::Code;
using ConnectionCode = CodexAppServerConnectionError::Code;
using ledger::CodexThreadSummary;

constexpr std::string_view kListStage = "thread/list";

// The server's error code starts empty; list and mapConnectionError set it afterwards where there
// is one.
CodexThreadCatalogError makeError(Code code, std::string_view stage = {}, std::string detail = {}) {
  return CodexThreadCatalogError{code, std::string(stage), std::nullopt, std::move(detail)};
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  return CodexReaderSupport::find(object, {key});
}

// The last component of a path, as a file URL names it ("/" for the root).
std::optional<std::string_view> lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop keeps at least one character, so "//" arrives here as "/", and "/work/app/" as
  // "/work/app", which gives "app".
  if (path.empty()) return std::nullopt;
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The view points into the JSON value, so the object must outlive it. A member of another type
// counts as missing.
std::optional<std::string_view> stringMember(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// The listed summaries with default titles taken from the index, and the
// index entries the listing did not hold.
CodexThreadCatalogReadResult mergeWithIndex(std::vector<CodexThreadSummary> listed, int pagesRead,
                                            const std::vector<CodexThreadSummary>& index) {
  // The keys are views into the index's own strings, so the index must stay unchanged while the
  // map is in use.
  std::unordered_map<std::string_view, const CodexThreadSummary*> byID;
  for (const auto& entry : index) byID.emplace(entry.sessionID, &entry);  // the first entry wins
  std::set<std::string_view> listedIDs;
  for (auto& summary : listed) {
    listedIDs.insert(summary.sessionID);
    // A title equal to the default counts as unnamed. A real name from the server is kept even
    // when the index has a different one.
    if (summary.title != CodexCatalogText::kDefaultTitle) continue;
    const auto found = byID.find(summary.sessionID);
    if (found != byID.end() && found->second->title != CodexCatalogText::kDefaultTitle) {
      summary.title = found->second->title;
    }
  }
  CodexThreadCatalogReadResult result;
  for (const auto& entry : index) {
    if (listedIDs.count(entry.sessionID) == 0) result.indexOnlySummaries.push_back(entry);
  }
  result.summaries = std::move(listed);
  result.source = CodexThreadCatalogReadResult::Source::AppServer;
  result.pagesRead = pagesRead;
  return result;
}

}  // namespace

// The detail given to makeError stays out of these texts, so a server's own message does not reach
// appServerError through here.
std::string CodexThreadCatalogError::description() const {
  switch (code) {
    case Code::ServerError:
      return "codex_app_server_error：会话列表在" + stage + "阶段报服务错误（错误码：" +
             (serverCode ? std::to_string(*serverCode) : std::string("未知")) + "）。";
    case Code::UnexpectedEOF:
      return "codex_app_server_eof：会话列表在" + stage + "阶段提前结束。";
    case Code::MalformedResponse:
      return "codex_app_server_malformed_response：会话列表在" + stage + "阶段收到格式错误响应。";
    case Code::ExecutableUnavailable:
      return std::string(CodexReaderSupport::kExecutableNotFoundText);
    case Code::NodeUnavailable:
      return std::string(CodexReaderSupport::kNodeNotFoundText);
    case Code::ProcessFailure:
      return std::string(CodexReaderSupport::kAppServerUnavailableText);
    case Code::CursorLoop:
      return "codex_app_server_cursor_loop：会话列表检测到分页游标循环。";
    case Code::TimedOut:
      return "codex_app_server_timeout：读取本机 Codex 会话列表超时。";
    case Code::TooManyThreads:
      return "codex_catalog_limit_exceeded：本机 Codex 会话数量超出安全读取上限。";
  }
  return {};
}

CodexThreadCatalogError CodexThreadCatalogReader::mapConnectionError(const CodexAppServerConnectionError& error) {
  // ProcessFailure stands until a case replaces it, so a connection code that no case names would
  // still give a usable error.
  auto mapped = makeError(Code::ProcessFailure, error.stage, error.logText());
  switch (error.code) {
    case ConnectionCode::UnexpectedEOF:
    // A failed write gets the same code as an early end of output: either way the exchange broke
    // off.
    case ConnectionCode::WriteFailed:
      mapped.code = Code::UnexpectedEOF;
      break;
    case ConnectionCode::MalformedResponse:
      mapped.code = Code::MalformedResponse;
      break;
    case ConnectionCode::ServerError:
      mapped.code = Code::ServerError;
      mapped.serverCode = error.serverCode;
      break;
    case ConnectionCode::ExecutableUnavailable:
    case ConnectionCode::NodeUnavailable:
    case ConnectionCode::TimedOut:
    case ConnectionCode::ProcessUnavailable:
    case ConnectionCode::InvalidMessage:
      mapped.code = CodexReaderSupport::mapConnectionFailure<Code>(
          error, {Code::ExecutableUnavailable, Code::NodeUnavailable, Code::TimedOut, Code::ProcessFailure});
      break;
  }
  return mapped;
}

std::optional<Instant> CodexThreadCatalogReader::instantFrom(const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double v = value->get<double>();
  // Zero and negative times count as missing, which lets summaryFromThread fall back to another
  // time.
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  // Larger values are taken as milliseconds: 1700000000000 becomes 1700000000 seconds, while
  // 1700000000 is kept as it is. Read as seconds, the bound lies thousands of years ahead.
  if (v > 100000000000.0) v /= 1000;
  return Instant::fromSeconds(v);
}

std::optional<std::string> CodexThreadCatalogReader::activityStatus(const nlohmann::json& thread) {
  // The status may be a string or an object, as in {"status": {"type": "idle"}}. A string "state"
  // is preferred to an object "status". A blank string "status" gives none without trying "state".
  std::optional<std::string_view> raw = stringMember(thread, "status");
  if (!raw) raw = stringMember(thread, "state");
  if (!raw) {
    if (const auto* status = member(thread, "status"); status && status->is_object()) {
      raw = stringMember(*status, "type");
      if (!raw) raw = stringMember(*status, "status");
    }
  }
  if (!raw) return std::nullopt;
  const auto first = raw->find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = raw->find_last_not_of(" \t\r\n\v\f");
  const std::string normalized = CodexReaderSupport::asciiLowercased(raw->substr(first, last - first + 1));
  if (normalized == "active" || normalized == "running" || normalized == "in_progress") return "active";
  if (normalized == "idle") return "idle";
  if (normalized == "completed" || normalized == "complete") return "completed";
  if (normalized == "closed") return "closed";
  if (normalized == "notloaded" || normalized == "not_loaded") return "notLoaded";
  // An unknown word gives none and is not passed through, so a summary carries only the spellings
  // returned above.
  return std::nullopt;
}

std::optional<CodexThreadSummary> CodexThreadCatalogReader::summaryFromThread(const nlohmann::json& thread,
                                                                              Instant now) {
  const auto id = stringMember(thread, "id");
  // The identifier is the one required member; list skips a thread without a safe one and goes on
  // with the page.
  if (!id || !CodexSessionID::isSafe(*id)) return std::nullopt;
  CodexThreadSummary summary;
  summary.sessionID = std::string(*id);
  summary.recentPreview = CodexCatalogText::safeDisplayText(stringMember(thread, "preview"));
  summary.title = CodexCatalogText::safeDisplayText(stringMember(thread, "name"))
                      .value_or(std::string(CodexCatalogText::kDefaultTitle));
  if (const auto cwd = stringMember(thread, "cwd")) {
    summary.projectName = CodexCatalogText::safeDisplayText(lastPathComponent(*cwd));
  }
  const auto updated = instantFrom(member(thread, "updatedAt"));
  const auto created = instantFrom(member(thread, "createdAt"));
  // A missing time borrows the other: with only updatedAt both take it, with only createdAt both
  // take that, and with neither both are now.
  summary.createdAt = created ? *created : updated ? *updated : now;
  summary.updatedAt = updated ? *updated : summary.createdAt;
  // A status is kept only together with a usable updatedAt, since nothing else would date it.
  if (updated) summary.activityStatus = activityStatus(thread);
  return summary;
}

Result<CodexThreadCatalogReader::Listing, CodexThreadCatalogError> CodexThreadCatalogReader::list(
    CodexAppServerConnection& connection, bool fullSync, std::optional<Instant> lastSyncAt, Instant now) {
  if (auto done = connection.initialize({{"experimentalApi", true}, {"explicitGatewayOauth", true}}); !done) {
    return Err(mapConnectionError(done.error()));
  }
  const int pageLimit = fullSync ? kFullSyncPageLimit : kIncrementalPageLimit;
  std::optional<Instant> stopAt;
  // The mark lies some seconds before the last sync, so threads updated close to it are read again
  // and not missed. Without a mark, paging goes on to the last page or the page limit.
  if (!fullSync && lastSyncAt) stopAt = lastSyncAt->plusSeconds(-kStopMarginSeconds);

  Listing listing;
  std::set<std::string> seenThreads;
  std::set<std::string> seenCursors;
  std::optional<std::string> cursor;
  for (std::int64_t requestID = 1;; ++requestID) {
    // Newest first is what makes the early stop below valid: once a page reaches past the mark,
    // later pages hold only older threads.
    nlohmann::json params = {{"limit", kPageSize},
                             {"sortKey", "updated_at"},
                             {"sortDirection", "desc"},
                             {"sourceKinds", {"cli", "vscode", "appServer", "unknown"}}};
    if (cursor) params["cursor"] = *cursor;
    const nlohmann::json request = {{"id", requestID}, {"method", kListStage}, {"params", std::move(params)}};
    if (auto sent = connection.write(request, kListStage); !sent) return Err(mapConnectionError(sent.error()));
    auto response = connection.readResponse(requestID, kListStage);
    if (!response) return Err(mapConnectionError(response.error()));

    // Tested before the result. An "error" that is null or not an object is ignored, and the
    // response must then hold a valid result.
    if (const auto* error = member(*response, "error"); error && error->is_object()) {
      auto failure = makeError(Code::ServerError, kListStage,
                               CodexReaderSupport::errorObjectMessage(*response).value_or(std::string()));
      if (const auto* code = member(*error, "code"); code && code->is_number()) {
        // Read as a double, so a fractional code is cut: 12.7 becomes 12. The bound below comes
        // before the cast because converting a double outside the integer's range is undefined.
        const double value = code->get<double>();
        // A code outside the integers is no code.
        if (std::isfinite(value) && std::abs(value) < 9.0e15) failure.serverCode = static_cast<std::int64_t>(value);
      }
      return Err(failure);
    }
    const auto* result = member(*response, "result");
    const auto* data = result && result->is_object() ? member(*result, "data") : nullptr;
    // One entry that is not an object rejects the whole page. Passing this test also proves result
    // non-null, which the cursor lookup below relies on.
    if (!data || !data->is_array() ||
        !std::all_of(data->begin(), data->end(), [](const nlohmann::json& t) { return t.is_object(); })) {
      return Err(makeError(Code::MalformedResponse, kListStage));
    }

    std::optional<Instant> oldest;
    for (const auto& thread : *data) {
      auto summary = summaryFromThread(thread, now);
      if (!summary) continue;
      // Taken before duplicates are dropped, so the stop test sees the whole page.
      if (!oldest || summary->updatedAt < *oldest) oldest = summary->updatedAt;
      // A thread may turn up on two pages when the order shifts between requests; its first
      // summary is kept.
      if (seenThreads.insert(summary->sessionID).second) listing.summaries.push_back(std::move(*summary));
    }
    // Exactly kMaxThreads distinct threads still pass. One more fails the listing, in an
    // incremental read too.
    if (listing.summaries.size() > kMaxThreads) return Err(makeError(Code::TooManyThreads));
    ++listing.pagesRead;
    // The page that crosses the mark is kept whole, older threads included. A page without a
    // usable thread has no oldest time and cannot stop the loop.
    if (stopAt && oldest && *oldest < *stopAt) break;

    const auto next = stringMember(*result, "nextCursor");
    if (!next || next->empty()) break;
    // A cursor seen before would fetch the same pages again: after A, B, A the listing fails at
    // the second A.
    if (!seenCursors.emplace(*next).second) return Err(makeError(Code::CursorLoop));
    // Reached only when another page is waiting, so a full sync that ends exactly at the limit
    // succeeds. Beyond it, a full sync fails because a partial list would pass for a complete one,
    // while an incremental read returns what it has.
    if (listing.pagesRead >= pageLimit) {
      if (fullSync) return Err(makeError(Code::TooManyThreads));
      break;
    }
    cursor = std::string(*next);
  }
  return listing;
}

Result<CodexThreadCatalogReadResult, CodexThreadCatalogError> CodexThreadCatalogReader::readWithFallback(
    const Request& request, const CodexAppServerConnection::Options& options, Instant now,
    CodexAppServerConnection* connection) {
  // A list supplied by the caller is used even when empty; otherwise the file is read, and an
  // unreadable file counts as empty.
  const std::vector<CodexThreadSummary> index =
      request.sessionIndexSummaries
          ? *request.sessionIndexSummaries
          : CodexSessionIndex::read(options.home, now).value_or(std::vector<CodexThreadSummary>{});

  auto listed = [&]() -> Result<Listing, CodexThreadCatalogError> {
    // The caller's connection is left running; only one started here is stopped, whether the
    // listing succeeded or not.
    if (connection) return list(*connection, request.fullSync, request.lastSyncAt, now);
    auto started = CodexAppServerConnection::start(options);
    if (!started) return Err(mapConnectionError(started.error()));
    auto listing = list(**started, request.fullSync, request.lastSyncAt, now);
    (*started)->stop();
    return listing;
  }();

  if (listed) return mergeWithIndex(std::move(listed->summaries), listed->pagesRead, index);
  // With nothing to fall back on, the server's error is the result. Otherwise the call succeeds,
  // and the source and error text tell the caller that the server was not read.
  if (index.empty()) return Err(listed.error());
  CodexThreadCatalogReadResult fallback;
  // Placed with the index-only entries and not in summaries, which holds only what the server
  // listed.
  fallback.indexOnlySummaries = index;
  fallback.source = CodexThreadCatalogReadResult::Source::SessionIndexFallback;
  fallback.appServerError = listed.error().description();
  fallback.pagesRead = 0;
  return fallback;
}

Result<std::vector<CodexThreadSummary>, CodexThreadCatalogError> CodexThreadCatalogReader::read(
    const CodexAppServerConnection::Options& options, Instant now) {
  auto result = readWithFallback(Request{}, options, now);
  if (!result) return Err(result.error());
  // Index-only entries are dropped here, so a fallback comes back as success with an empty list.
  return std::move(result->summaries);
}

}  // namespace velmoran::catalogs
