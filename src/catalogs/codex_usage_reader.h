#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "catalogs/codex_app_server_connection.h"
#include "catalogs/codex_quota_snapshot.h"
#include "platform/result.h"

namespace velmoran::catalogs {

// Why the Codex quota could not be read. Each description starts with a
// stable code and a full-width colon.
struct CodexUsageReaderError {
  enum class Code {
    ExecutableUnavailable,
    NodeUnavailable,
    ProcessUnavailable,
    ServerUnavailable,
    AuthenticationRequired,
    InvalidResponse,
  };
  Code code = Code::ProcessUnavailable;
  std::string detail;  // for the log: the connection's own description

  std::string description() const;
  friend bool operator==(const CodexUsageReaderError& a, const CodexUsageReaderError& b) { return a.code == b.code; }
};

// Reads the Codex quota with one short-lived app-server child asking
// "account/rateLimits/read". It never starts a login: without a usable
// sign-in the answer is AuthenticationRequired.
//
// Blocks for the whole exchange (up to the time limit plus about 2 s to stop
// the child); run it on a worker through BlockingIO, never on the main
// thread. Stateless; the child is stopped on every path.
struct CodexUsageReader {
  struct Request {
    std::optional<std::string> executable;  // none: search the process PATH
    std::optional<std::string> home;        // none: the user's home
    std::optional<std::string> path;        // none: this application's PATH
    double timeoutSeconds = 15;
  };

  [[nodiscard]] static Result<CodexQuotaSnapshot, CodexUsageReaderError> read(const Request& request);
  // Told of the read's connection once its child runs, and with null before
  // the connection goes, so that another thread may stop() it meanwhile.
  using ConnectionWatch = std::function<void(CodexAppServerConnection*)>;

  // The same read with connection options given whole.
  [[nodiscard]] static Result<CodexQuotaSnapshot, CodexUsageReaderError> read(
      const CodexAppServerConnection::Options& options, const ConnectionWatch& watch = {});

  // An "error" object in a response: AuthenticationRequired when its message
  // mentions "authentication required" (any case), else ServerUnavailable.
  // An "error" of another JSON type is ignored.
  static std::optional<CodexUsageReaderError> rejectServerError(const nlohmann::json& response);
  static CodexUsageReaderError mapConnectionError(const CodexAppServerConnectionError& error);
};

}  // namespace velmoran::catalogs
