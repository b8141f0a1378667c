/*
 * Reads the Codex quota by starting an app-server child, initialising it, sending one request and
 * handing the answer to the snapshot codec. Failures of the connection, error answers and
 * unparsable data each end as a CodexUsageReaderError. The exchange sits in a lambda, so whatever
 * it returns, the child is stopped and the watch is told before the result goes back. The two
 * mapping functions share one text test, which lets a missing sign-in be recognised by either
 * route.
 */
#include "catalogs/codex_usage_reader.h"

#include <nlohmann/json.hpp>

#include "catalogs/codex_quota_snapshot_codec.h"
#include "catalogs/codex_reader_support.h"

namespace velmoran::catalogs {
namespace {

using Code = CodexUsageReaderError::Code;
using ConnectionCode = CodexAppServerConnectionError::Code;

// Serves both as the method name sent and as the stage label given to the connection.
constexpr std::string_view kStage = "account/rateLimits/read";

CodexUsageReaderError makeError(Code code, std::string detail = {}) { return CodexUsageReaderError{code, std::move(detail)}; }

bool mentionsAuthenticationRequired(std::string_view message) {
  return CodexReaderSupport::asciiLowercased(message).find("authentication required") != std::string::npos;
}

}  // namespace

std::string CodexUsageReaderError::description() const {
  switch (code) {
    case Code::ExecutableUnavailable:
      return std::string(CodexReaderSupport::kExecutableNotFoundText);
    case Code::NodeUnavailable:
      return std::string(CodexReaderSupport::kNodeNotFoundText);
    case Code::ProcessUnavailable:
      return std::string(CodexReaderSupport::kAppServerUnavailableText);
    case Code::ServerUnavailable:
      return "codex_quota_service_unavailable：Codex 额度服务暂时不可用。";
    case Code::AuthenticationRequired:
      return "codex_authentication_required：读取额度需要 Codex 当前已有的 ChatGPT 登录状态；本应用不会发起登录。";
    case Code::InvalidResponse:
      return "codex_quota_invalid_response：Codex 返回的额度数据格式无法识别。";
  }
  return {};
}

// An empty result means there is no error object, and the caller goes on to parse the response.
std::optional<CodexUsageReaderError> CodexUsageReader::rejectServerError(const nlohmann::json& response) {
  const auto message = CodexReaderSupport::errorObjectMessage(response);
  if (!message) return std::nullopt;
  return makeError(mentionsAuthenticationRequired(*message) ? Code::AuthenticationRequired : Code::ServerUnavailable,
                   "error response: " + *message);
}

CodexUsageReaderError CodexUsageReader::mapConnectionError(const CodexAppServerConnectionError& error) {
  // Tested before the general mapping, which would otherwise report a missing sign-in as one of
  // the four codes listed below.
  if (error.code == ConnectionCode::ServerError && error.serverMessage &&
      mentionsAuthenticationRequired(*error.serverMessage)) {
    return makeError(Code::AuthenticationRequired, error.logText());
  }
  // A message that cannot be written is our failure, not the service's.
  const Code otherwise =
      error.code == ConnectionCode::InvalidMessage ? Code::ProcessUnavailable : Code::ServerUnavailable;
  return makeError(CodexReaderSupport::mapConnectionFailure<Code>(
                       error, {Code::ExecutableUnavailable, Code::NodeUnavailable, Code::ServerUnavailable, otherwise}),
                   error.logText());
}

Result<CodexQuotaSnapshot, CodexUsageReaderError> CodexUsageReader::read(const Request& request) {
  return read(CodexAppServerConnection::Options::forUser(request.executable, request.home, request.path,
                                                         request.timeoutSeconds));
}

// When the child does not start, the watch is not called at all, not even with null.
Result<CodexQuotaSnapshot, CodexUsageReaderError> CodexUsageReader::read(
    const CodexAppServerConnection::Options& options, const ConnectionWatch& watch) {
  auto started = CodexAppServerConnection::start(options);
  if (!started) return Err(mapConnectionError(started.error()));
  auto& connection = *started.value();
  // Comes before initialize, so another thread can already end a handshake that hangs.
  if (watch) watch(&connection);

  auto exchange = [&]() -> Result<CodexQuotaSnapshot, CodexUsageReaderError> {
    if (auto done = connection.initialize({{"explicitGatewayOauth", true}}); !done) {
      return Err(mapConnectionError(done.error()));
    }
    const nlohmann::json request = {
        {"id", 1}, {"method", kStage}, {"params", {{"excludeResetCreditDetails", true}}}};
    if (auto sent = connection.write(request, kStage); !sent) return Err(mapConnectionError(sent.error()));
    auto response = connection.readResponse(1, kStage);
    if (!response) return Err(mapConnectionError(response.error()));
    // Has to precede parsing, or an error answer would be handed to the codec as if it were quota
    // data.
    if (auto rejected = rejectServerError(*response)) return Err(*rejected);
    auto snapshot = CodexQuotaSnapshotCodec::parseRateLimits(*response);
    if (!snapshot) return Err(makeError(Code::InvalidResponse));
    return *snapshot;
  };
  auto result = exchange();
  // The connection object lives until this function returns, so a pointer held by the watch stays
  // valid until the null call below. Another thread's stop() may therefore overlap or follow this
  // one, and the watcher must let go of the pointer before that null call returns.
  connection.stop();
  if (watch) watch(nullptr);
  return result;
}

}  // namespace velmoran::catalogs
