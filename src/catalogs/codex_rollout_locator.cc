/*
 * Matches sessions to rollout files in two stages, by file name and then by the identifier in the
 * first line. The locating pass asks the cache, walks both trees for the identifiers left over and
 * gathers candidates by name; files are opened only after that, so those with other names cost no
 * read. Each identifier searched for ends in the cache as a chosen file or as a miss. Nothing but
 * the cache outlasts a call.
 */
#include "catalogs/codex_rollout_locator.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "catalogs/codex_home_file.h"
#include "catalogs/codex_reader_support.h"
#include "catalogs/codex_rollout_tree.h"
#include "platform/canonical_json.h"

namespace velmoran::catalogs {
namespace {

constexpr std::string_view kExtension = ".jsonl";

bool isSessionMeta(const nlohmann::json& object) {
  return CodexReaderSupport::string(object, {"type"}) == "session_meta";
}

}  // namespace

std::optional<std::string> CodexRolloutLocator::sessionMetaID(const std::string& path, bool rootOnly) {
  const auto file = CodexHomeFile::open(path, CodexRolloutPathCache::kMaxRolloutFileBytes);
  if (!file) return std::nullopt;
  // One byte past the limit tells a line that ends there from a longer one,
  // whose start may well parse on its own.
  const auto head =
      file->readUpTo(0, static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kMaxMetaLineBytes + 1)));
  if (!head) return std::nullopt;
  // The first non-empty line.
  const std::string_view bytes = *head;
  const std::size_t start = bytes.find_first_not_of('\n');
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = bytes.find('\n', start);
  // With no blank lines before it, a line of 65536 bytes passes: either the file ends there or
  // byte 65537 is its newline. If 65537 bytes were read and no newline closes the line, it is
  // refused.
  if (end == std::string_view::npos && bytes.size() > kMaxMetaLineBytes) return std::nullopt;
  const auto line = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);

  const auto parsed = CanonicalJson::parseBounded(line, {kMaxMetaLineValues, kMaxMetaLineDepth, std::nullopt});
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  // With `rootOnly` the top-level form is passed over, because the source tested below is read
  // from the payload. A record without a top-level "id" falls through to the payload too.
  if (!rootOnly && isSessionMeta(*parsed)) {
    if (auto id = CodexReaderSupport::string(*parsed, {"id"})) return id;
  }
  const auto* payload = CodexReaderSupport::find(*parsed, {"payload"});
  if (!payload || !payload->is_object()) return std::nullopt;
  // The "session_meta" type may stand on the record or on its payload; one of them is enough.
  if (!isSessionMeta(*parsed) && !isSessionMeta(*payload)) return std::nullopt;
  auto id = CodexReaderSupport::string(*payload, {"id"});
  if (!id || !rootOnly) return id;
  const auto source = CodexReaderSupport::string(*payload, {"source"});
  // A missing source equals neither string and is refused as well.
  if (source != "vscode" && source != "cli") return std::nullopt;
  return id;
}

std::optional<std::string> CodexRolloutLocator::selectCandidate(const std::vector<CodexRolloutCandidate>& candidates,
                                                                const std::string& sessionID) {
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) {
    const auto& only = candidates.front();
    const auto declared = sessionMetaID(only.path, false);
    if (declared) return *declared == sessionID ? std::optional(only.path) : std::nullopt;
    // `declared` is also empty when the file cannot be read or its first line is too long. The
    // file name then decides alone, and only an exact one is enough.
    return only.exact ? std::optional(only.path) : std::nullopt;
  }
  std::vector<const CodexRolloutCandidate*> kept;
  for (const auto& candidate : candidates) {
    // Among several candidates a name is not enough: a file that declares no identifier compares
    // unequal and drops out.
    if (sessionMetaID(candidate.path, false) == sessionID) kept.push_back(&candidate);
  }
  if (kept.empty()) return std::nullopt;
  // An exact name from 10:00 goes before an inexact one from 12:00; of two exact ones the 12:00
  // file goes first, and one without a time comes last. The sort is stable, so ties keep the order
  // of the walk.
  std::stable_sort(kept.begin(), kept.end(), [](const CodexRolloutCandidate* a, const CodexRolloutCandidate* b) {
    if (a->exact != b->exact) return a->exact;
    if (a->modifiedAt.has_value() != b->modifiedAt.has_value()) return a->modifiedAt.has_value();
    // Here both have a time or neither has. Two without one compare as equal, as a valid ordering
    // requires.
    return a->modifiedAt && *a->modifiedAt > *b->modifiedAt;
  });
  return kept.front()->path;
}

CodexRolloutLocator::NameMatch CodexRolloutLocator::matchName(std::string_view name, std::string_view sessionID) {
  const std::size_t idSize = sessionID.size();
  // For the identifier "ab-1", "rollout-x-ab-1" is exact, "rollout-x-ab-1_2" is inexact, and
  // "rollout-x-ab-1_" is no match. The strict size test ensures that there is a character before
  // the identifier to compare with '-'.
  if (name.size() > idSize && name.substr(name.size() - idSize) == sessionID && name[name.size() - idSize - 1] == '-') {
    return NameMatch::Exact;
  }
  std::string needle;
  needle.reserve(idSize + 2);
  needle.append("-").append(sessionID).append("_");
  const std::size_t at = name.rfind(needle);
  if (at != std::string_view::npos && at + needle.size() < name.size()) return NameMatch::Inexact;
  return NameMatch::None;
}

void CodexRolloutLocator::locate(const std::string& home, const std::vector<std::string>& sessionIDs,
                                 CodexRolloutPathCache& cache, Instant now) {
  std::vector<std::string> pending;
  for (const auto& id : sessionIDs) {
    if (cache.candidate(id)) continue;
    if (cache.hasFreshMiss(id, now)) continue;
    pending.push_back(id);
  }
  if (pending.empty()) return;
  cache.beginScan();

  std::map<std::string, std::vector<CodexRolloutCandidate>> found;
  // Kept apart from `found`: a symbolic link or an oversized file yields no candidate, but its
  // matching name must still keep the session from being recorded as absent.
  std::map<std::string, bool> named;
  std::size_t budget = kMaxWalkEntries;
  bool complete = true;
  // Reused for each entry; its pointers lead into `pending`, which must not change during the
  // walk.
  std::vector<std::pair<const std::string*, CodexRolloutLocator::NameMatch>> matches;
  const auto visit = [&](const CodexRolloutTree::Entry& entry) {
    const std::string_view fileName = entry.name;
    if (fileName.size() <= kExtension.size() ||
        fileName.substr(fileName.size() - kExtension.size()) != kExtension) {
      return true;
    }
    const std::string_view name = fileName.substr(0, fileName.size() - kExtension.size());
    matches.clear();
    for (const auto& id : pending) {
      const auto match = matchName(name, id);
      if (match != NameMatch::None) matches.emplace_back(&id, match);
    }
    if (matches.empty()) return true;
    for (const auto& [id, match] : matches) named[*id] = true;
    // Queried only after a name has matched, which spares this call for all other entries.
    const auto status = CodexHomeFileStatus::of(entry.path);
    if (!status || !status->isRegularFile || status->isSymbolicLink ||
        status->size > CodexRolloutPathCache::kMaxRolloutFileBytes) {
      return true;
    }
    for (const auto& [id, match] : matches) {
      found[*id].push_back({entry.path, match == NameMatch::Exact, status->modifiedAt});
    }
    return true;
  };
  const auto sessions = CodexRolloutTree::walk(home + "/.codex/sessions", budget, visit);
  // The trees count differently: any end but Complete makes the pass incomplete here, while for
  // the archive only Stopped does. After Stopped the archive is not walked at all.
  if (sessions != CodexRolloutTree::End::Complete) complete = false;
  if (sessions != CodexRolloutTree::End::Stopped) {
    if (CodexRolloutTree::walk(home + "/.codex/archived_sessions", budget, visit) == CodexRolloutTree::End::Stopped) {
      complete = false;
    }
  }

  const Instant until = now.plusSeconds(kMissSeconds);
  for (const auto& id : pending) {
    const auto& candidates = found[id];
    if (const auto chosen = selectCandidate(candidates, id)) {
      // The search cannot fail, since the chosen path was copied from one of these candidates.
      const auto first = std::find_if(candidates.begin(), candidates.end(),
                                      [&](const CodexRolloutCandidate& c) { return c.path == *chosen; });
      cache.record(*first, id);
    } else {
      cache.recordMiss(id, until, complete && !named[id]);
    }
  }
}

}  // namespace velmoran::catalogs
