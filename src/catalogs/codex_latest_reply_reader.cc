/*
 * Asks a short-lived Codex app-server child for the newest items of one thread and picks the first
 * finished answer among them. The session id is checked, the child started and initialized, the
 * list requested, and the response handed to latestCompletedReply, which works on JSON alone. That
 * choice relies on the request's "desc" order, so the first match is the newest. Failures become a
 * code, which description turns into a sentence for the user, and a detail for the log.
 */
#include "catalogs/codex_latest_reply_reader.h"

#include <nlohmann/json.hpp>

#include "catalogs/codex_reader_support.h"
#include "catalogs/codex_session_id.h"
#include "intake/hook_text.h"
#include "platform/unicode_text.h"

namespace velmoran::catalogs {
namespace {

using Code = CodexLatestReplyReaderError::Code;

constexpr std::string_view kStage = "thread/items/list";
constexpr int kItemLimit = 50;

CodexLatestReplyReaderError makeError(Code code, std::string detail = {}) {
  return CodexLatestReplyReaderError{code, std::move(detail)};
}

CodexLatestReplyReaderError mapConnectionError(const CodexAppServerConnectionError& error) {
  // A missing Node is reported as a missing codex: to the user both mean the
  // command cannot run.
  return makeError(CodexReaderSupport::mapConnectionFailure<Code>(
                       error, {Code::ExecutableUnavailable, Code::ExecutableUnavailable, Code::TimedOut,
                               Code::SessionUnavailable}),
                   error.logText());
}

// The text without control and format characters, except the line breaks
// and tabs that shape it; ill-formed bytes cannot occur in parsed JSON.
std::string withoutControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Steps by whole scalars, not bytes, so a multi-byte character is kept or dropped as one piece.
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t scalar = 0;
    const std::size_t length = intake::HookText::decode(text, pos, scalar);
    const std::string_view bytes = text.substr(pos, length);
    const bool shapesText = scalar == '\n' || scalar == '\r' || scalar == '\t';
    if (shapesText || !UnicodeText::containsControlCharacter(bytes)) out.append(bytes);
    pos += length;
  }
  return out;
}

// An absent phase equals neither text, so a message without one is not final.
bool isFinalPhase(const std::optional<std::string>& phase) { return phase == "final" || phase == "final_answer"; }

}  // namespace

std::string CodexLatestReplyReaderError::description() const {
  switch (code) {
    case Code::ExecutableUnavailable:
      return "没有找到本机 Codex 命令。";
    case Code::SessionUnavailable:
      return "无法读取当前 Codex 会话。";
    case Code::NoCompletedReply:
      return "当前会话还没有完整的 Codex 回复可朗读。";
    case Code::ReplyTooLong:
      return "当前回复过长，暂不支持朗读。";
    case Code::TimedOut:
      return "读取 Codex 回复超时，请稍后重试。";
  }
  return {};
}

Result<std::string, CodexLatestReplyReaderError> CodexLatestReplyReader::latestCompletedReply(
    const nlohmann::json& response) {
  const auto* data = CodexReaderSupport::find(response, {"result", "data"});
  if (!data || !data->is_array()) return Err(makeError(Code::SessionUnavailable, "no result.data array"));
  // All entries are checked before one is chosen: a malformed entry fails the response even when a
  // good reply stands before it.
  for (const auto& entry : *data) {
    if (!entry.is_object()) return Err(makeError(Code::SessionUnavailable, "an entry is not an object"));
  }
  for (const auto& entry : *data) {
    // Only a number of zero or less marks an entry as unfinished. A missing or non-numeric
    // completedAtMs lets it through to the tests below.
    if (const auto* completed = CodexReaderSupport::find(entry, {"completedAtMs"});
        completed && completed->is_number() && !(completed->get<double>() > 0)) {
      continue;
    }
    const auto* item = CodexReaderSupport::find(entry, {"item"});
    if (!item || !item->is_object()) continue;
    if (CodexReaderSupport::string(*item, {"type"}) != "agentMessage") continue;
    if (!isFinalPhase(CodexReaderSupport::string(*item, {"phase"}))) continue;
    const auto text = CodexReaderSupport::string(*item, {"text"});
    if (!text) continue;
    const std::string cleaned = withoutControlCharacters(*text);
    const std::string_view reply = intake::HookText::trimmed(cleaned);
    // A reply that is blank once cleaned is passed over, and the search goes on to the next older
    // entry.
    if (reply.empty()) continue;
    // A reply that is too long ends the search, so an older answer is never read out in its place.
    // Exactly 262144 bytes still pass.
    if (reply.size() > kMaxReplyBytes) return Err(makeError(Code::ReplyTooLong));
    return std::string(reply);
  }
  return Err(makeError(Code::NoCompletedReply));
}

Result<std::string, CodexLatestReplyReaderError> CodexLatestReplyReader::read(const Request& request) {
  return read(request.sessionID, CodexAppServerConnection::Options::forUser(request.executable, request.home,
                                                                           request.path, request.timeoutSeconds));
}

Result<std::string, CodexLatestReplyReaderError> CodexLatestReplyReader::read(
    const std::string& sessionID, const CodexAppServerConnection::Options& options) {
  // Checked first, so an unusable id costs no child process.
  if (!CodexSessionID::isSafe(sessionID)) return Err(makeError(Code::SessionUnavailable, "unsafe session id"));
  auto started = CodexAppServerConnection::start(options);
  if (!started) return Err(mapConnectionError(started.error()));
  auto& connection = *started.value();

  // The exchange is a lambda so that each of its early returns still reaches the single stop
  // below.
  auto exchange = [&]() -> Result<std::string, CodexLatestReplyReaderError> {
    if (auto done = connection.initialize({{"experimentalApi", true}, {"explicitGatewayOauth", true}}); !done) {
      return Err(mapConnectionError(done.error()));
    }
    // The id must equal the one given to readResponse. A final answer behind more than 50 newer
    // items is not in the list and ends as NoCompletedReply.
    const nlohmann::json request = {
        {"id", 1},
        {"method", kStage},
        {"params", {{"threadId", sessionID}, {"limit", kItemLimit}, {"sortDirection", "desc"}}},
    };
    if (auto sent = connection.write(request, kStage); !sent) return Err(mapConnectionError(sent.error()));
    auto response = connection.readResponse(1, kStage);
    if (!response) return Err(mapConnectionError(response.error()));
    // A refusal by the server arrives as an ordinary response, so a successful read does not yet
    // mean there is a result.
    if (response->contains("error")) return Err(makeError(Code::SessionUnavailable, "error response"));
    return latestCompletedReply(*response);
  };
  auto result = exchange();
  connection.stop();
  return result;
}

}  // namespace velmoran::catalogs
