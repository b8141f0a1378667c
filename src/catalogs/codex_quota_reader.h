#pragma once

#include <functional>

#include "catalogs/codex_quota_snapshot.h"
#include "catalogs/codex_usage_reader.h"
#include "platform/result.h"

namespace velmoran::catalogs {

// Reads the current Codex quota once for the application state, which calls
// it on the main thread when the user asks for an online refresh.
//
// read() returns at once and calls `done` exactly once, later, on the main
// thread (never from inside the call), with a snapshot or the error; a read
// ends within about `timeoutSeconds`.
class CodexQuotaReader {
 public:
  using Done = std::function<void(Result<CodexQuotaSnapshot, CodexUsageReaderError>)>;

  virtual ~CodexQuotaReader() = default;
  virtual void read(double timeoutSeconds, Done done) = 0;
};

}  // namespace velmoran::catalogs
