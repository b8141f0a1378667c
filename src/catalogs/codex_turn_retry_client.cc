/*
 * Talks to a Codex app-server child to look up the latest turn of given threads and to run one
 * turn with empty input. Each operation keeps its exchange in a lambda, so an early return on any
 * failure still reaches the cleanup that follows the call. Connection failures and error answers
 * go through separate mapping functions into one error type. A cancellation shares the retry's
 * connection pointer under a mutex: it is attached after the child starts and detached before the
 * connection is stopped and destroyed.
 */
#include "catalogs/codex_turn_retry_client.h"

#include <nlohmann/json.hpp>

#include "catalogs/codex_reader_support.h"
#include "catalogs/codex_session_id.h"

namespace velmoran::catalogs {
namespace {

using Code = CodexTurnRetryError::Code;

// JSON-RPC's "method not found": what we answer to requests from the server.
constexpr int kNotSupportedCode = -32601;

CodexTurnRetryError makeError(Code code, std::string detail = {}) { return CodexTurnRetryError{code, std::move(detail)}; }

// Each inner pair starts with a string, so the JSON library builds an object here and not an array
// of arrays.
const nlohmann::json kCapabilities = {{"experimentalApi", true}, {"explicitGatewayOauth", true}};

}  // namespace

std::string CodexTurnRetryError::description() const {
  switch (code) {
    case Code::ExecutableUnavailable:
      return "没有找到本机 Codex 命令。";
    case Code::NodeUnavailable:
      return "图形界面环境找不到 Node，无法启动 Codex";
    case Code::ActiveWriter:
      return "Codex Desktop 正在占用该会话。";
    case Code::Unavailable:
      return "Codex 空输入重试暂不可用。";
    case Code::TimedOut:
      return "Codex 空输入重试超时。";
  }
  return {};
}

CodexTurnRetryError CodexTurnRetryClient::mapConnectionError(const CodexAppServerConnectionError& error) {
  // The four codes share one type and are told apart by position alone, so swapping two would
  // still compile.
  return makeError(CodexReaderSupport::mapConnectionFailure<Code>(
                       error, {Code::ExecutableUnavailable, Code::NodeUnavailable, Code::TimedOut, Code::Unavailable}),
                   error.logText());
}

std::optional<CodexTurnRetryError> CodexTurnRetryClient::rejectMutationError(const nlohmann::json& response) {
  const auto message = CodexReaderSupport::errorObjectMessage(response);
  if (!message) return std::nullopt;
  // The lowered copy serves the search only, so the phrases below must stay in lower case; the
  // error keeps the message as the server wrote it.
  const std::string lowered = CodexReaderSupport::asciiLowercased(*message);
  if (lowered.find("already has an active writer") != std::string::npos ||
      lowered.find("already has a live local writer") != std::string::npos) {
    return makeError(Code::ActiveWriter, *message);
  }
  return makeError(Code::Unavailable, "error response: " + *message);
}

// Asks for one thread at a time and waits for its answer before the next. An unusable answer skips
// that thread alone, whereas a connection failure drops the snapshots already collected and fails
// the whole call.
Result<std::vector<CodexTurnSnapshot>, CodexTurnRetryError> CodexTurnRetryClient::inspect(
    const std::vector<std::string>& sessionIDs, CodexAppServerConnection::Options options,
    CodexAppServerConnection* connection) {
  std::vector<std::string> watched;
  for (const auto& id : sessionIDs) {
    // The limit counts accepted identifiers, not positions: of 25 identifiers whose first three
    // are unsafe, the 4th to the 23rd are watched.
    if (watched.size() == kMaxInspectedSessions) break;
    if (CodexSessionID::isSafe(id)) watched.push_back(id);
  }
  // Returning here avoids starting a child with nothing to ask it.
  if (watched.empty()) return std::vector<CodexTurnSnapshot>{};

  std::unique_ptr<CodexAppServerConnection> owned;
  if (!connection) {
    // Replaces the caller's limit in our own copy of the options; a connection passed in keeps the
    // limit it was started with.
    options.timeoutSeconds = kInspectTimeoutSeconds;
    auto started = CodexAppServerConnection::start(options);
    if (!started) return Err(mapConnectionError(started.error()));
    owned = std::move(started).value();
    connection = owned.get();
  }

  auto exchange = [&]() -> Result<std::vector<CodexTurnSnapshot>, CodexTurnRetryError> {
    constexpr std::string_view kStage = "thread/turns/list";
    if (auto done = connection->initialize(kCapabilities); !done) return Err(mapConnectionError(done.error()));
    std::vector<CodexTurnSnapshot> snapshots;
    std::int64_t id = 0;
    for (const auto& sessionID : watched) {
      // Counted up before anything can skip the thread, so every request has its own id: the third
      // watched thread uses 3 even if the first two gave no snapshot.
      ++id;
      const nlohmann::json request = {
          {"id", id},
          {"method", kStage},
          {"params", {{"threadId", sessionID}, {"limit", 1}, {"itemsView", "notLoaded"}}},
      };
      if (auto sent = connection->write(request, kStage); !sent) return Err(mapConnectionError(sent.error()));
      auto response = connection->readResponse(id, kStage);
      if (!response) return Err(mapConnectionError(response.error()));
      if (response->contains("error")) continue;
      const auto* data = CodexReaderSupport::find(*response, {"result", "data"});
      if (!data || !data->is_array() || data->empty()) continue;
      // One element that is not an object rejects the whole list, although only the first element
      // is used.
      bool allObjects = true;
      for (const auto& turn : *data) allObjects = allObjects && turn.is_object();
      if (!allObjects) continue;
      const auto& latest = data->front();
      auto turnID = CodexReaderSupport::string(latest, {"id"});
      auto status = CodexReaderSupport::string(latest, {"status"});
      // Identifier and status are both required; the error code may be missing, as for a turn that
      // did not fail.
      if (!turnID || !status) continue;
      snapshots.push_back(CodexTurnSnapshot{sessionID, std::move(*turnID), std::move(*status),
                                            CodexReaderSupport::turnErrorCode(latest)});
    }
    return snapshots;
  };
  auto result = exchange();
  if (owned) owned->stop();
  return result;
}

Result<CodexEmptyRetryResult, CodexTurnRetryError> CodexTurnRetryClient::runEmptyRetry(
    const std::string& sessionID, CodexAppServerConnection::Options options,
    const std::function<void(const std::string& turnID)>& onStarted, CodexRetryCancellation* cancellation) {
  // Checked before the child starts, so a refused identifier costs no process.
  if (!CodexSessionID::isSafe(sessionID)) return Err(makeError(Code::Unavailable, "unsafe session id"));
  options.timeoutSeconds = kRetryTimeoutSeconds;
  auto started = CodexAppServerConnection::start(options);
  if (!started) return Err(mapConnectionError(started.error()));
  auto& connection = *started.value();
  // The shared cleanup at the end is not reached from here, so the child just started has to be
  // stopped on this path too.
  if (cancellation && !cancellation->attach(&connection)) {
    connection.stop();
    return Err(makeError(Code::Unavailable, "cancelled"));
  }

  auto exchange = [&]() -> Result<CodexEmptyRetryResult, CodexTurnRetryError> {
    if (auto done = connection.initialize(kCapabilities); !done) return Err(mapConnectionError(done.error()));

    constexpr std::string_view kResume = "thread/resume";
    if (auto sent = connection.write({{"id", 1}, {"method", kResume}, {"params", {{"threadId", sessionID}}}}, kResume);
        !sent) {
      return Err(mapConnectionError(sent.error()));
    }
    auto resumed = connection.readResponse(1, kResume);
    if (!resumed) return Err(mapConnectionError(resumed.error()));
    // Checked before "turn/start" is sent, so a thread held by another writer gets no new turn.
    if (auto rejected = rejectMutationError(*resumed)) return Err(*rejected);

    constexpr std::string_view kStart = "turn/start";
    // The input is spelled as an explicit array because a bare {} would become JSON null.
    const nlohmann::json start = {
        {"id", 2},
        {"method", kStart},
        {"params",
         {{"threadId", sessionID}, {"input", nlohmann::json::array()}, {"turnTrigger", "capacity_retry_manual"}}},
    };
    if (auto sent = connection.write(start, kStart); !sent) return Err(mapConnectionError(sent.error()));
    auto startedTurn = connection.readResponse(2, kStart);
    if (!startedTurn) return Err(mapConnectionError(startedTurn.error()));
    if (auto rejected = rejectMutationError(*startedTurn)) return Err(*rejected);
    const auto turnID = CodexReaderSupport::string(*startedTurn, {"result", "turn", "id"});
    if (!turnID) return Err(makeError(Code::Unavailable, "turn/start gave no turn id"));
    // Called unchecked, so the caller must pass a callable function.
    onStarted(*turnID);

    constexpr std::string_view kCompleted = "turn/completed";
    // Has no count of its own: it ends with the matching completion, a connection error or the end
    // of the output.
    for (;;) {
      auto next = connection.readMessage(kCompleted);
      if (!next) return Err(mapConnectionError(next.error()));
      if (!next.value()) return Err(makeError(Code::Unavailable, "output ended before turn/completed"));
      const auto& message = *next.value();
      const auto method = CodexReaderSupport::string(message, {"method"});
      const auto* id = CodexReaderSupport::find(message, {"id"});
      // A method together with an id marks a request; a notification has no id and a response has
      // no method, so neither is answered.
      if (method && id && !id->is_null()) {
        // A request of the server (an approval, a question): nobody here can
        // answer it, and leaving it open would hold the turn until the limit.
        const nlohmann::json refusal = {
            {"id", *id},
            {"error", {{"code", kNotSupportedCode}, {"message", "not supported by this client"}}},
        };
        if (auto sent = connection.write(refusal, kCompleted); !sent) return Err(mapConnectionError(sent.error()));
        continue;
      }
      if (method != "turn/completed") continue;
      // Completions of other turns are passed over. A missing identifier compares unequal and is
      // passed over as well.
      if (CodexReaderSupport::string(message, {"params", "turn", "id"}) != *turnID) continue;
      const auto* turn = CodexReaderSupport::find(message, {"params", "turn"});
      // The turn pointer cannot be null, since its "id" was just matched. A missing status counts
      // as "failed", so together with the code "serverOverloaded" the result still reads as
      // retryable.
      return CodexEmptyRetryResult{*turnID, CodexReaderSupport::string(*turn, {"status"}).value_or("failed"),
                                   CodexReaderSupport::turnErrorCode(*turn)};
    }
  };
  auto result = exchange();
  // Detaching first waits for a cancel() in progress to release the lock; later ones find no
  // connection, so none can reach it once it is destroyed on return.
  if (cancellation) cancellation->detach();
  connection.stop();
  return result;
}

// The flag is never cleared, so one object cannot serve another retry after a cancel.
void CodexRetryCancellation::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Under the lock, so the retry cannot destroy the child meanwhile.
  if (connection_ != nullptr) connection_->stop();
}

bool CodexRetryCancellation::isCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CodexRetryCancellation::attach(CodexAppServerConnection* connection) {
  std::lock_guard lock(mu_);
  // Flag and pointer change under the same lock, so a cancel() racing with this call either is
  // seen here or finds the connection and stops it.
  if (cancelled_) return false;
  connection_ = connection;
  return true;
}

void CodexRetryCancellation::detach() {
  std::lock_guard lock(mu_);
  connection_ = nullptr;
}

}  // namespace velmoran::catalogs
