#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "catalogs/codex_app_server_connection.h"
#include "platform/result.h"

namespace velmoran::catalogs {

struct CodexLatestReplyReaderError {
  enum class Code { ExecutableUnavailable, SessionUnavailable, NoCompletedReply, ReplyTooLong, TimedOut };
  Code code = Code::SessionUnavailable;
  std::string detail;  // for the log

  std::string description() const;
  friend bool operator==(const CodexLatestReplyReaderError& a, const CodexLatestReplyReaderError& b) {
    return a.code == b.code;
  }
};

// Fetches the text of a Codex thread's newest completed final answer, for
// reading aloud: lists the thread's 50 newest items through one short-lived
// app-server child. Keeps nothing of the text.
//
// Blocks for the whole exchange; run it on a worker through BlockingIO.
// Stateless; the child is stopped on every path.
struct CodexLatestReplyReader {
  // The longest reply handed out, in UTF-8 bytes after trimming.
  static constexpr std::size_t kMaxReplyBytes = 262144;

  struct Request {
    std::string sessionID;
    std::optional<std::string> executable;  // none: search the process PATH
    std::optional<std::string> home;        // none: the user's home
    std::optional<std::string> path;        // none: this application's PATH
    double timeoutSeconds = 15;
  };

  [[nodiscard]] static Result<std::string, CodexLatestReplyReaderError> read(const Request& request);
  // For tests: connection options given whole (their home and PATH are used).
  [[nodiscard]] static Result<std::string, CodexLatestReplyReaderError> read(
      const std::string& sessionID, const CodexAppServerConnection::Options& options);

  // The newest entry of a "thread/items/list" response that is a completed
  // agent message of phase "final" or "final_answer" with non-blank text:
  // its text without control and format characters (line breaks and tabs
  // kept) and trimmed.
  [[nodiscard]] static Result<std::string, CodexLatestReplyReaderError> latestCompletedReply(
      const nlohmann::json& response);
};

}  // namespace velmoran::catalogs
