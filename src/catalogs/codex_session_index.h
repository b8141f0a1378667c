#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogs/codex_home_file.h"
#include "ledger/catalog_records.h"
#include "platform/instant.h"

namespace velmoran::catalogs {

// Codex's ~/.codex/session_index.jsonl: one JSON object a line, appended
// over time, naming a thread by "id" and "thread_name". Only the newest
// 8 MiB are read, backwards in 256 KiB pieces; a thread's line nearest the
// end decides its title. The file is Codex's and is only read.
//
// Stateless and synchronous: blocks the caller while it reads (at most
// 8 MiB). Any thread.
struct CodexSessionIndex {
  static constexpr std::uint64_t kMaxBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kChunkBytes = 256 * 1024;

  struct Line {
    std::string id;  // a safe session identifier
    std::optional<std::string> threadName;  // as written
  };

  static std::string path(const std::string& home);
  // One summary per thread (order not defined), titled by its newest line's
  // name or "Codex 会话"; both instants are `now`. None when the file cannot
  // be read (missing, not a regular file, a link, a failed or short read:
  // a file that shrank while read gives none, not a part); an empty list for
  // an empty file or one without a usable line.
  static std::optional<std::vector<ledger::CodexThreadSummary>> read(const std::string& home, Instant now);
  // The file's modification stamp; none when it is not a regular file.
  static std::optional<CodexHomeFileStatus::Stamp> modificationStamp(const std::string& home);
  // One line: none when it is not a JSON object, "id" or "thread_name" is
  // present with another type than string, or the id is not safe.
  static std::optional<Line> parseLine(std::string_view line);
};

// The application's cached reading of the session index: read again only
// when the file's modification stamp changes (it is taken before the read,
// so a change during the read is picked up next time). A plain value owned
// by the monitoring code; one thread at a time.
class CodexSessionIndexCache {
 public:
  CodexSessionIndexCache() = default;

  // True when the file was read again (`summaries()` replaced; empty when
  // it is unreadable), false when nothing changed since the last read.
  bool reloadIfModified(const std::string& home, Instant now);

  bool hasRead() const { return hasRead_; }
  const std::optional<CodexHomeFileStatus::Stamp>& modificationStamp() const { return stamp_; }
  const std::vector<ledger::CodexThreadSummary>& summaries() const { return summaries_; }

 private:
  bool hasRead_ = false;
  std::optional<CodexHomeFileStatus::Stamp> stamp_;
  std::vector<ledger::CodexThreadSummary> summaries_;
};

}  // namespace velmoran::catalogs
