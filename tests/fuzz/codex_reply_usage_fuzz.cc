// Feeds arbitrary bytes to what the latest-reply and usage readers make of
// an app-server response. A reply handed out is clean text (trimmed, no
// control or format character but line breaks and tabs, within the limit)
// that reads the same when it is itself the reply; the newest completed
// final answer wins, so an answer put first is read instead and one put
// last changes nothing. A server error is told apart by its message alone.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalogs/codex_latest_reply_reader.h"
#include "catalogs/codex_usage_reader.h"
#include "intake/hook_text.h"
#include "platform/canonical_json.h"
#include "platform/unicode_text.h"

namespace {

using nlohmann::json;
using velmoran::UnicodeText;
using velmoran::catalogs::CodexLatestReplyReader;
using velmoran::catalogs::CodexUsageReader;
using ReplyCode = velmoran::catalogs::CodexLatestReplyReaderError::Code;
using UsageCode = velmoran::catalogs::CodexUsageReaderError::Code;

void require(bool condition) {
  if (!condition) std::abort();
}

json finalAnswer(std::string_view text) {
  return {{"completedAtMs", 1'740'816'930'250},
          {"item", {{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", text}}}};
}

void checkReply(const std::string& reply) {
  require(!reply.empty() && reply.size() <= CodexLatestReplyReader::kMaxReplyBytes);
  require(UnicodeText::isValidUtf8(reply));
  require(velmoran::intake::HookText::trimmed(reply) == reply);
  for (std::size_t pos = 0; pos < reply.size();) {
    char32_t scalar = 0;
    const std::size_t length = velmoran::intake::HookText::decode(reply, pos, scalar);
    const bool shapesText = scalar == '\n' || scalar == '\r' || scalar == '\t';
    require(shapesText || !UnicodeText::containsControlCharacter(std::string_view(reply).substr(pos, length)));
    pos += length;
  }
  const auto again =
      CodexLatestReplyReader::latestCompletedReply(json{{"result", {{"data", json::array({finalAnswer(reply)})}}}});
  require(again.ok() && again.value() == reply);
}

void checkLatestReply(json response) {
  const auto reply = CodexLatestReplyReader::latestCompletedReply(response);
  if (reply.ok()) checkReply(reply.value());
  auto* result = response.is_object() ? &response["result"] : nullptr;
  if (!result || !result->is_object() || !(*result)["data"].is_array()) {
    require(!reply.ok() && reply.error().code == ReplyCode::SessionUnavailable);
    return;
  }
  auto& data = (*result)["data"];
  bool allObjects = true;
  for (const auto& entry : data) allObjects = allObjects && entry.is_object();
  if (!allObjects) {
    require(!reply.ok() && reply.error().code == ReplyCode::SessionUnavailable);
    return;
  }
  require(reply.ok() || reply.error().code != ReplyCode::SessionUnavailable);

  json appended = response;
  appended["result"]["data"].push_back(finalAnswer(" \u00adlast\u200b\n"));
  const auto last = CodexLatestReplyReader::latestCompletedReply(appended);
  if (reply.ok()) {
    require(last.ok() && last.value() == reply.value());
  } else if (reply.error().code == ReplyCode::NoCompletedReply) {
    require(last.ok() && last.value() == "last");
  } else {
    require(!last.ok() && last.error().code == reply.error().code);
  }

  data.insert(data.begin(), finalAnswer("\tfirst\u0007 "));
  const auto first = CodexLatestReplyReader::latestCompletedReply(response);
  require(first.ok() && first.value() == "first");
  // An entry not yet completed is passed over.
  data[0]["completedAtMs"] = 0;
  const auto pending = CodexLatestReplyReader::latestCompletedReply(response);
  require(pending.ok() == reply.ok() && (!pending.ok() || pending.value() == reply.value()));
}

bool mentionsAuthenticationRequired(const std::string& message) {
  static const RE2* const pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // ASCII case folding over any bytes
    options.set_case_sensitive(false);
    options.set_literal(true);
    return new RE2("authentication required", options);
  }();
  return RE2::PartialMatch(message, *pattern);
}

void checkServerError(const json& response) {
  const auto rejected = CodexUsageReader::rejectServerError(response);
  const json* error = response.is_object() && response.contains("error") ? &response["error"] : nullptr;
  require(rejected.has_value() == (error && error->is_object()));
  if (!rejected) return;
  std::string message;
  if (const auto found = error->find("message"); found != error->end() && found->is_string()) message = *found;
  const auto want = mentionsAuthenticationRequired(message) ? UsageCode::AuthenticationRequired
                                                            : UsageCode::ServerUnavailable;
  require(rejected->code == want && !rejected->description().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto response = velmoran::CanonicalJson::parse(input);
  if (response) {
    checkLatestReply(*response);
    checkServerError(*response);
  }
  // The input as the server's own message.
  if (UnicodeText::isValidUtf8(input)) checkServerError(json{{"error", {{"message", input}}}});
  return 0;
}
