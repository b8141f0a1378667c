#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/instant.h"
#include "platform/iso8601.h"
#include "support/temp_home.h"

namespace velmoran::codex_home_fixture {

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A rollout's first line as the Codex CLI writes it.
inline std::string metaLine(const std::string& id, const std::string& source = "vscode") {
  return R"({"timestamp":"2026-12-14T18:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
         R"(","session_id":")" + id + R"(","timestamp":"2026-12-14T18:00:00.000Z","cwd":"/work/p",)" +
         R"("originator":"codex_vscode","cli_version":"0.172.0","source":")" + source +
         R"(","model_provider":"openai"}})";
}

// An event message line of `kind` at `at`.
inline std::string eventLine(const std::string& kind, Instant at, const std::string& turnID = "turn-1") {
  return R"({"timestamp":")" + Iso8601::format(at) + R"(","type":"event_msg","payload":{"type":")" + kind +
         R"(","turn_id":")" + turnID + R"("}})";
}

// Sets a file's modification time (also of a link itself).
inline void setModified(const std::string& path, Instant at) {
  const timespec times[2] = {{at.millis / 1000, (at.millis % 1000) * 1'000'000},
                             {at.millis / 1000, (at.millis % 1000) * 1'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace velmoran::codex_home_fixture
