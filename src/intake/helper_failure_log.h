#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intake/helper_failure_summary.h"
#include "intake/unix_socket_error.h"
#include "platform/app_paths.h"
#include "platform/instant.h"

namespace velmoran::intake {

// The hook helper's only report channel: one JSON line per failed hook
// call ({"code","hook","provider","ts"}) in run/helper-failures.jsonl,
// rotated once to ".1" so at most two files of 256 KiB exist. Many helper
// processes append at once; an exclusive flock serialises the size check,
// the write and the rotation between them. The application only reads.
// Static operations without shared state; any thread.
struct HelperFailureLog {
  static constexpr std::size_t kMaxFileBytes = 262144;
  // How long an append waits for another writer's lock. A writer holds it
  // for one small write, so this is only reached when something is wrong;
  // the helper must not be held up longer than this.
  static constexpr double kLockWaitSeconds = 0.2;

  static std::string filePath(const AppPaths& paths) { return paths.helperFailureLogPath(); }
  static std::string rotationPath(const std::string& logPath) { return logPath + ".1"; }

  // Appends one line; true when the whole line was written. False without
  // any other effect for a provider that is not 1 to 32 bytes, a hook or
  // code that is not 1 to 64 bytes, any control character, a missing
  // folder (it is never created here), a path that is a link or not a
  // regular file, a lock not obtained in time, or a log already larger than
  // kMaxFileBytes (something else wrote it; it is left alone).
  static bool append(std::string_view provider, std::string_view hook, std::string_view code,
                     const std::string& logPath, Instant now);

  // The number in a "socket_unavailable:" code: the error number of a failed
  // call, 22 for an unusable path or a live listener, 40 for a message too
  // large (the log's fixed codes, whatever the platform's own numbers are).
  // A failure of any other kind would be 5; the socket client reports none.
  static std::int32_t socketErrorCode(const UnixSocketError& error);

  // Failures between now minus 24 hours and now, inclusive, from the log
  // and its rotation. Never fails: missing or oversized files, lines that
  // do not decode (one cut by a concurrent write), unsupported providers
  // and unsafe codes are skipped.
  static HelperFailureSummary readSummary(const std::string& logPath, Instant now);
  // The same count over the bytes of the log and of its rotation. Pure.
  static HelperFailureSummary summarize(std::string_view log, std::string_view rotation, Instant now);
};

// The failure code that depends on an approval's outcome.
struct HookFailurePolicy {
  static std::optional<std::string_view> approvalNoResponseCode(bool responseReceived) {
    if (responseReceived) return std::nullopt;
    return std::string_view("approval_no_response");
  }
};

}  // namespace velmoran::intake
