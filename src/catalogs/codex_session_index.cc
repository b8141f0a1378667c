#include "catalogs/codex_session_index.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "catalogs/codex_catalog_text.h"
#include "catalogs/codex_session_id.h"
#include "platform/canonical_json.h"

namespace velmoran::catalogs {
namespace {

// Reads the two members of one line as the parser goes, without building
// the object: an index line is decoded once per read, up to 8 MiB of them.
// A member that is absent or null is missing; one of another type than
// string spoils the line; a line that is not one JSON object, or one past
// the budgets of values and depth that every outside JSON keeps to, is no
// line.
class LineReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> id;
  std::optional<std::string> threadName;
  bool spoiled = false;
  bool sawObject = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr, true); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, true); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, true); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, true); }
  bool binary(binary_t&) override { return scalar(nullptr, true); }
  bool string(string_t& value) override { return scalar(&value); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a top-level array is no line
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) wanted_ = name == "id" ? &id : name == "thread_name" ? &threadName : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // An index line is an id, a name and a time: a few values.
  static constexpr std::uint64_t kMaxValues = 4096;

 private:
  bool counted() { return ++values_ <= kMaxValues; }
  bool scalar(std::string* value, bool mistyped = false) {
    if (!counted()) return false;
    if (depth_ == 0) return false;  // a bare value is no line
    if (depth_ == 1 && wanted_ != nullptr) {
      if (mistyped) spoiled = true;
      else if (value != nullptr) *wanted_ = std::move(*value);
      else wanted_->reset();  // null counts as missing
      wanted_ = nullptr;
    }
    return true;
  }
  bool open() {
    if (!counted() || depth_ >= CanonicalJson::kMaxDepth) return false;
    if (depth_ == 0) sawObject = true;
    if (depth_ == 1 && wanted_ != nullptr) {
      spoiled = true;  // an object or array where a string belongs
      wanted_ = nullptr;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::uint64_t values_ = 0;
  std::optional<std::string>* wanted_ = nullptr;
};

}  // namespace

std::string CodexSessionIndex::path(const std::string& home) { return home + "/.codex/session_index.jsonl"; }

std::optional<CodexSessionIndex::Line> CodexSessionIndex::parseLine(std::string_view line) {
  // A cheap test for the common junk before the parser runs.
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
  LineReader reader;
  const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &reader);
  if (!parsed || !reader.sawObject || reader.spoiled) return std::nullopt;
  auto& id = reader.id;
  auto& threadName = reader.threadName;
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
