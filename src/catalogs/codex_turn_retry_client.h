#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogs/codex_app_server_connection.h"
#include "catalogs/codex_turn_snapshot.h"
#include "platform/result.h"

namespace velmoran::catalogs {

struct CodexTurnRetryError {
  enum class Code { ExecutableUnavailable, NodeUnavailable, ActiveWriter, Unavailable, TimedOut };
  Code code = Code::Unavailable;
  std::string detail;  // for the log

  std::string description() const;
  friend bool operator==(const CodexTurnRetryError& a, const CodexTurnRetryError& b) { return a.code == b.code; }
};

// Lets another thread end a running empty-input retry: its child is
// stopped, so the retry fails soon after, and a retry not yet started does
// not start. cancel() waits for the child to exit (up to 2 s): call it off
// the main thread. Thread-safe; outlives the retry it is given to.
class CodexRetryCancellation {
 public:
  void cancel();
  bool isCancelled() const;

 private:
  friend struct CodexTurnRetryClient;
  // False (and nothing attached) when already cancelled.
  bool attach(CodexAppServerConnection* connection);
  void detach();

  mutable std::mutex mu_;  // guards cancelled_ and connection_
  bool cancelled_ = false;
  CodexAppServerConnection* connection_ = nullptr;
};

// The app-server side of retrying a Codex turn that failed for lack of
// capacity: reading the latest turn of watched threads, and sending a thread
// an empty user input, which makes Codex run the turn again.
//
// Both operations block (inspect up to 20 s, a retry up to two hours plus
// stopping); run them on a worker through BlockingIO. Stateless.
struct CodexTurnRetryClient {
  static constexpr std::size_t kMaxInspectedSessions = 20;
  static constexpr double kInspectTimeoutSeconds = 20;
  static constexpr double kRetryTimeoutSeconds = 7200;

  // The latest turn of each safe identifier (the first 20, in order,
  // duplicates kept; unsafe ones dropped silently). A thread whose list is an
  // error or empty gives no snapshot. With `connection` (already started, and
  // used by no other job meanwhile) that child is used and left running;
  // otherwise one is started from `options` with a 20 s limit and stopped.
  [[nodiscard]] static Result<std::vector<CodexTurnSnapshot>, CodexTurnRetryError> inspect(
      const std::vector<std::string>& sessionIDs, CodexAppServerConnection::Options options,
      CodexAppServerConnection* connection = nullptr);

  // Resumes the thread, starts a turn with empty input, calls `onStarted`
  // once with the new turn's identifier (on this thread, before waiting), and
  // waits for that turn's "turn/completed". Requests the server makes
  // meanwhile are answered with an error, so the turn cannot stall on them.
  // The child is started with a two-hour limit and stopped on every path,
  // or earlier by `cancellation`.
  [[nodiscard]] static Result<CodexEmptyRetryResult, CodexTurnRetryError> runEmptyRetry(
      const std::string& sessionID, CodexAppServerConnection::Options options,
      const std::function<void(const std::string& turnID)>& onStarted,
      CodexRetryCancellation* cancellation = nullptr);

  // ActiveWriter when an "error" object's message mentions another writer of
  // the thread, Unavailable for other error objects; none otherwise.
  static std::optional<CodexTurnRetryError> rejectMutationError(const nlohmann::json& response);
  static CodexTurnRetryError mapConnectionError(const CodexAppServerConnectionError& error);
};

}  // namespace velmoran::catalogs
