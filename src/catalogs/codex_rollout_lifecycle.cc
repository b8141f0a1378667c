/*
 * Turns a thread's catalog status, or the newest lifecycle message in its rollout file, into
 * evidence that a session's turn ended. Catalog summaries are taken first, and only the
 * identifiers they leave open go on to the file search. There each located file has its first line
 * checked again, its tail is read backward to the newest lifecycle event, and that event's kind is
 * mapped to a result. Where a step cannot decide, the session gets no evidence instead of a guess.
 * The path cache is the only state kept between calls.
 */
#include "catalogs/codex_rollout_lifecycle.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalogs/codex_home_file.h"
#include "catalogs/codex_rollout_locator.h"
#include "catalogs/codex_session_id.h"
#include "platform/app_paths.h"
#include "platform/canonical_json.h"
#include "platform/iso8601.h"

namespace velmoran::catalogs {
namespace {

// An empty result marks a kind that starts a turn. It still belongs in the table, because finding
// it ends the backward search: a turn_started written after a turn_complete hides the older
// ending.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLifecycleKinds = {{
    {"task_started", ""},
    {"turn_started", ""},
    {"task_complete", "completed"},
    {"turn_complete", "completed"},
    {"turn_completed", "completed"},
    {"turn_aborted", "cancelled"},
    {"task_failed", "failed"},
    {"turn_failed", "failed"},
}};

bool isLifecycleKind(std::string_view kind) {
  return std::any_of(kLifecycleKinds.begin(), kLifecycleKinds.end(), [&](const auto& k) { return k.first == kind; });
}

// A member that is absent or null is missing; present with another type
// than `check` spoils the line.
template <typename Check>
bool readMember(const nlohmann::json& object, const char* key, Check check, const nlohmann::json*& out) {
  out = nullptr;
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!check(*found)) return false;
  out = &*found;
  return true;
}

bool isString(const nlohmann::json& v) { return v.is_string(); }
bool isObject(const nlohmann::json& v) { return v.is_object(); }

// One rollout line as read: every member optional.
struct RolloutLine {
  // The pointers lead into the decoded JSON value, which must outlive this struct; null means that
  // the member is missing.
  const nlohmann::json* type = nullptr;
  const nlohmann::json* timestamp = nullptr;
  const nlohmann::json* payload = nullptr;
  const nlohmann::json* payloadType = nullptr;
  const nlohmann::json* payloadEventType = nullptr;
  const nlohmann::json* turnID = nullptr;
};

// One member of the wrong type rejects the whole line, whatever kind of record it is: {"type": 5}
// gives none, while {"type": null} gives a line without a type. Members not listed here are not
// looked at.
std::optional<RolloutLine> decodeLine(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  RolloutLine line;
  if (!readMember(value, "type", isString, line.type) || !readMember(value, "timestamp", isString, line.timestamp) ||
      !readMember(value, "payload", isObject, line.payload)) {
    return std::nullopt;
  }
  if (line.payload && (!readMember(*line.payload, "type", isString, line.payloadType) ||
                       !readMember(*line.payload, "event_type", isString, line.payloadEventType) ||
                       !readMember(*line.payload, "turn_id", isString, line.turnID))) {
    return std::nullopt;
  }
  return line;
}

// The pointer must not be null and must lead to a string: callers test the first, decodeLine
// ensures the second.
const std::string& text(const nlohmann::json* value) { return value->get_ref<const std::string&>(); }

}  // namespace

std::optional<std::string> CodexRolloutLifecycle::resultOf(std::string_view kind) {
  for (const auto& [name, result] : kLifecycleKinds) {
    if (name == kind && !result.empty()) return std::string(result);
  }
  return std::nullopt;
}

std::optional<CodexRolloutLifecycleEvent> CodexRolloutLifecycle::readLifecycle(const std::string& path,
                                                                              bool terminalOnly) {
  const auto file = CodexHomeFile::open(path, CodexRolloutPathCache::kMaxRolloutFileBytes);
  if (!file) return std::nullopt;
  // Taken once, so that offset and length agree even if the file grows while it is read.
  const std::uint64_t size = file->size();
  // A file of 3 MiB is read from 2 MiB on, one of 10 KiB from its start.
  const std::uint64_t offset = size >= kTailBytes ? size - kTailBytes : 0;
  const auto data = file->readAt(offset, static_cast<std::size_t>(size - offset));
  if (!data || data->empty()) return std::nullopt;
  std::string_view tail = *data;
  // Strictly greater, unlike the test above: a file of exactly 1 MiB is read from offset 0, so its
  // first line is whole and must be kept.
  if (size > kTailBytes) {
    // The rest of a line cut by the start of the tail.
    if (const auto newline = tail.find('\n'); newline != std::string_view::npos) tail.remove_prefix(newline + 1);
  }

  // `end` is one past the current line, and searching from end - 1 leaves out the newline that
  // closes it. For "a\nb\n" it goes 4, 3, 1, 0 and the lines come out as "", "b", "a"; the empty
  // one after the last newline is skipped.
  std::size_t end = tail.size();
  while (end > 0) {
    const std::size_t newline = tail.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view lineText = tail.substr(start, end - start);
    end = newline == std::string_view::npos ? 0 : newline;
    if (lineText.empty()) continue;

    const auto parsed = CanonicalJson::parseBounded(lineText, {kMaxLineValues, kMaxLineDepth, std::nullopt});
    // This also meets a last line that is only half written. Falling back to the line before it
    // could report an ending that the new record overturns.
    if (!parsed.ok()) return std::nullopt;
    const auto line = decodeLine(parsed.value());
    if (!line) return std::nullopt;
    if (!line->type || (text(line->type) != "event_msg" && text(line->type) != "event")) continue;
    if (!line->payload) continue;
    // "event_type" counts only when "type" is missing; a payload with both is judged by "type"
    // alone.
    const nlohmann::json* kind = line->payloadType ? line->payloadType : line->payloadEventType;
    if (!kind) continue;
    if (!isLifecycleKind(text(kind))) {
      // An event message of another kind after the ending shows that the file went on, so the
      // ending proves nothing. Records that are not event messages were skipped above and do not
      // count against it.
      if (terminalOnly) return std::nullopt;
      continue;
    }
    // The search does not go on to an older event, which would no longer be the newest.
    if (!line->timestamp) return std::nullopt;
    const auto at = Iso8601::parse(text(line->timestamp));
    if (!at) return std::nullopt;
    CodexRolloutLifecycleEvent event{text(kind), *at, std::nullopt};
    if (line->turnID) event.turnID = text(line->turnID);
    return event;
  }
  return std::nullopt;
}

std::optional<ledger::CodexTerminalEvidence> CodexRolloutLifecycle::evidenceOfFile(const std::string& path,
                                                                                   const std::string& sessionID) {
  const auto event = readLifecycle(path, true);
  if (!event) return std::nullopt;
  auto result = resultOf(event->kind);
  // A start kind gets this far and stops here: a turn still running is no evidence.
  if (!result) return std::nullopt;
  return ledger::CodexTerminalEvidence{sessionID, std::move(*result), event->at, "rollout", event->kind};
}

std::vector<ledger::CodexTerminalEvidence> CodexRolloutLifecycle::rolloutEvidence(
    const std::string& home, const std::vector<std::string>& sessionIDs, CodexRolloutPathCache& cache, Instant now) {
  std::vector<std::string> kept;
  // The views point into sessionIDs, which does not change here; views into `kept` could dangle
  // when it grows.
  std::set<std::string_view> seen;
  for (const auto& id : sessionIDs) {
    if (CodexSessionID::isSafe(id) && seen.insert(id).second) kept.push_back(id);
  }
  if (kept.empty()) return {};
  CodexRolloutLocator::locate(home, kept, cache, now);

  std::vector<ledger::CodexTerminalEvidence> out;
  for (const auto& id : kept) {
    const auto candidate = cache.candidate(id);
    if (!candidate) continue;
    // The first line is tested again on every request: the file may have
    // been replaced since it was located.
    const auto chosen = CodexRolloutLocator::selectCandidate({*candidate}, id);
    if (!chosen) continue;
    if (auto evidence = evidenceOfFile(*chosen, id)) out.push_back(std::move(*evidence));
  }
  return out;
}

std::vector<ledger::CodexTerminalEvidence> CodexRolloutLifecycle::terminalEvidence(
    const std::vector<ledger::CodexThreadSummary>& summaries, const std::vector<std::string>& sessionIDs,
    const std::optional<std::string>& home, Instant now) {
  std::vector<ledger::CodexTerminalEvidence> out;
  std::set<std::string_view> covered;
  for (const auto& summary : summaries) {
    const auto& status = summary.activityStatus;
    // An absent status differs from all three strings and is skipped as well, so the dereference
    // below has a value.
    if (status != "idle" && status != "completed" && status != "closed") continue;
    out.push_back({summary.sessionID, "completed", summary.updatedAt, "catalog", *status});
    // A covered identifier is not looked up in the rollout files, so the catalog takes precedence.
    // Summaries are not matched against sessionIDs, and the result can therefore name a session
    // the caller did not list.
    covered.insert(summary.sessionID);
  }
  std::vector<std::string> remaining;
  for (const auto& id : sessionIDs) {
    if (covered.count(id) == 0) remaining.push_back(id);
  }
  if (remaining.empty()) return out;
  // Unsafe and repeated identifiers are dropped in this call, and the home directory is resolved
  // only once files are needed.
  auto rollout =
      rolloutEvidence(home ? *home : AppPaths::resolveHome(), remaining, CodexRolloutPathCache::shared(), now);
  out.insert(out.end(), std::make_move_iterator(rollout.begin()), std::make_move_iterator(rollout.end()));
  return out;
}

}  // namespace velmoran::catalogs
