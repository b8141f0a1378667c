#include "catalogs/codex_session_index.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "catalogs/codex_catalog_text.h"
#include "catalogs/codex_session_id.h"
#include "platform/canonical_json.h"

namespace velmoran::catalogs {
namespace {

// A member that is absent or null is missing; one of another type than
// string spoils the line.
bool readOptionalString(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

}  // namespace

std::string CodexSessionIndex::path(const std::string& home) { return home + "/.codex/session_index.jsonl"; }

std::optional<CodexSessionIndex::Line> CodexSessionIndex::parseLine(std::string_view line) {
  // A cheap test for the common junk before the parser runs.
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
  const auto parsed = CanonicalJson::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> id;
  std::optional<std::string> threadName;
  if (!readOptionalString(*parsed, "id", id) || !readOptionalString(*parsed, "thread_name", threadName)) {
    return std::nullopt;
  }
  if (!id || !CodexSessionID::isSafe(*id)) return std::nullopt;
  return Line{std::move(*id), std::move(threadName)};
}

std::optional<std::vector<ledger::CodexThreadSummary>> CodexSessionIndex::read(const std::string& home, Instant now) {
  const std::string file = path(home);
  const auto status = CodexHomeFileStatus::of(file);
  if (!status || !status->isRegularFile) return std::nullopt;
  // The open is not limited by size: only the last 8 MiB are read.
  const auto opened = CodexHomeFile::open(file, UINT64_MAX);
  if (!opened) return std::nullopt;

  const std::uint64_t size = opened->size();
  const std::uint64_t lowerBound = size >= kMaxBytes ? size - kMaxBytes : 0;
  std::unordered_map<std::string, std::string> titles;
  std::vector<std::string> order;  // first sight, newest first
  auto consider = [&](std::string_view line) {
    auto parsed = parseLine(line);
    if (!parsed || titles.count(parsed->id) != 0) return;
    auto title = CodexCatalogText::safeDisplayText(parsed->threadName);
    order.push_back(parsed->id);
    titles.emplace(std::move(parsed->id), title ? std::move(*title) : std::string(CodexCatalogText::kDefaultTitle));
  };

  std::string carry;
  std::uint64_t readEnd = size;
  while (lowerBound < readEnd) {
    const std::uint64_t chunkStart = readEnd - lowerBound > kChunkBytes ? readEnd - kChunkBytes : lowerBound;
    auto buffer = opened->readAt(chunkStart, static_cast<std::size_t>(readEnd - chunkStart));
    if (!buffer || buffer->empty()) return std::nullopt;
    buffer->append(carry);
    // Lines from the end; the first line is whole only at the lower bound,
    // otherwise the next (earlier) chunk completes it.
    std::size_t segmentEnd = buffer->size();
    for (;;) {
      const std::size_t newline = segmentEnd == 0 ? std::string::npos : buffer->rfind('\n', segmentEnd - 1);
      if (newline == std::string::npos) break;
      consider(std::string_view(*buffer).substr(newline + 1, segmentEnd - newline - 1));
      segmentEnd = newline;
    }
    carry.assign(*buffer, 0, segmentEnd);
    readEnd = chunkStart;
  }
  // The oldest line: the file's first, or the piece cut by the 8 MiB bound.
  consider(carry);

  std::vector<ledger::CodexThreadSummary> summaries;
  summaries.reserve(order.size());
  for (auto& id : order) {
    ledger::CodexThreadSummary summary;
    summary.title = std::move(titles[id]);
    summary.sessionID = std::move(id);
    summary.createdAt = now;
    summary.updatedAt = now;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::optional<CodexHomeFileStatus::Stamp> CodexSessionIndex::modificationStamp(const std::string& home) {
  const auto status = CodexHomeFileStatus::of(path(home));
  if (!status || !status->isRegularFile) return std::nullopt;
  return status->stamp;
}

bool CodexSessionIndexCache::reloadIfModified(const std::string& home, Instant now) {
  auto stamp = CodexSessionIndex::modificationStamp(home);
  if (hasRead_ && stamp == stamp_) return false;
  hasRead_ = true;
  stamp_ = stamp;
  summaries_ = CodexSessionIndex::read(home, now).value_or(std::vector<ledger::CodexThreadSummary>{});
  return true;
}

}  // namespace velmoran::catalogs
