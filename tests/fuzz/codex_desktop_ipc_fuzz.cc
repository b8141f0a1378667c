// Feeds arbitrary bytes to the Codex desktop IPC frame decoder in uneven
// reads, as a connection does with whatever the peer writes, and every
// decoded object (and the whole input read as one body) to the stream
// projector, carrying projections from one message to the next. Accepted
// bodies, reduced to what the bridge reads, must encode again to a frame
// that decodes to the same object; every question request must keep the
// parser's limits and give a valid ledger event; every refused frame names
// its length; every kept String holds only its own bytes. Where nlohmann's
// strict reader takes the whole input as an object, or the input with what
// is not UTF-8 made valid, the body reader must give what the tables keep
// of that tree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "desktop_bridge/codex_desktop_ipc_codec.h"
#include "desktop_bridge/codex_desktop_ipc_fields.h"
#include "desktop_bridge/codex_desktop_ipc_frame_decoder.h"
#include "desktop_bridge/codex_desktop_ipc_projector.h"
#include "ledger/agent_event_validator.h"
#include "platform/unicode_text.h"

namespace {

using nlohmann::json;
using velmoran::Instant;
using velmoran::UnicodeText;
using velmoran::state::CodexDesktopAnswers;
using velmoran::desktop_bridge::CodexDesktopIPCCodec;
using velmoran::desktop_bridge::CodexDesktopIPCFields;
using velmoran::desktop_bridge::CodexDesktopIPCFrameDecoder;
using velmoran::desktop_bridge::CodexDesktopIPCProjector;
using velmoran::desktop_bridge::CodexDesktopIPCStreamProjection;
using velmoran::desktop_bridge::CodexDesktopIPCStreamReduction;
using velmoran::state::CodexDesktopQuestionRequest;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkRequest(const CodexDesktopQuestionRequest& request) {
  require(UnicodeText::isSafeLabel(request.conversationID, 160));
  require(UnicodeText::isSafeLabel(request.requestID, 160));
  require(!request.questions.empty() && request.questions.size() <= 4);
  std::set<std::string> ids;
  CodexDesktopAnswers answers;
  for (const auto& question : request.questions) {
    require(UnicodeText::isSafeLabel(question.id, 160) && ids.insert(question.id).second);
    require(UnicodeText::isSafeLabel(question.question, 2000));
    require(UnicodeText::isSafeLabel(question.header, 160));
    require(question.options.size() <= 24 && (!question.options.empty() || question.allowsOther));
    std::set<std::string> labels;
    for (const auto& label : question.options) require(UnicodeText::isSafeLabel(label, 200) && labels.insert(label).second);
    answers[question.id] = {question.options.empty() ? std::string("typed") : question.options.front()};
  }
  require(velmoran::ledger::AgentEventValidator::validate(
              CodexDesktopIPCProjector::normalizedEvent(request, Instant::fromMillis(1'740'816'930'250)))
              .ok());
  // One fitting answer per question is accepted unless a question is secret.
  bool secret = false;
  for (const auto& question : request.questions) secret = secret || question.isSecret;
  require(CodexDesktopIPCProjector::response(request, answers).has_value() == !secret);
}

// What the tables keep of `value`, sitting at `part`, taken from the whole
// tree. Recursion follows the tables, which nest a dozen levels.
json keptOf(const json& value, CodexDesktopIPCFields::Part part) {
  using Part = CodexDesktopIPCFields::Part;
  if (value.is_object()) {
    json kept = json::object();
    for (const auto& [key, member] : value.items()) {
      if (const auto memberPart = CodexDesktopIPCFields::memberOf(part, key)) kept[key] = keptOf(member, *memberPart);
    }
    if (part == Part::Patch) {
      const auto path = kept.find("path");
      const bool intoRequests = path != kept.end() && path->is_array() && !path->empty() &&
                                (*path)[0].is_string() && (*path)[0].get<std::string>() == "requests";
      if (!intoRequests) kept.erase("value");
    }
    return kept;
  }
  if (value.is_array()) {
    json kept = json::array();
    if (const auto element = CodexDesktopIPCFields::elementOf(part)) {
      for (const auto& item : value) kept.push_back(keptOf(item, *element));
    }
    return kept;
  }
  return value;
}

// Whether every String kept in `value` has only its own bytes of room: the
// reader counts a text before it builds it, and builds it once at its length.
// The room of a short one is rounded up to twice what a String holds in
// itself, of a longer one to a multiple of 16 at most.
bool holdsOnlyItsOwnBytes(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.capacity() <= std::max(text.size() + 16, 2 * std::string().capacity());
  }
  if (!value.is_structured()) return true;
  for (const auto& element : value) {
    if (!holdsOnlyItsOwnBytes(element)) return false;
  }
  return true;
}

void project(const json& message, std::map<std::string, CodexDesktopIPCStreamProjection>& projections) {
  std::string conversation;
  if (message.contains("params") && message["params"].is_object()) {
    const auto id = message["params"].find("conversationId");
    if (id != message["params"].end() && id->is_string()) conversation = id->get<std::string>();
  }
  const auto current = projections.find(conversation);
  const auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(
      message, current == projections.end() ? nullptr : &current->second);
  using Kind = CodexDesktopIPCStreamReduction::Kind;
  require(reduced.projection.has_value() == (reduced.kind == Kind::Snapshot || reduced.kind == Kind::Patches));
  require((reduced.kind == Kind::Ignored) == reduced.conversationID.empty());
  if (reduced.projection) {
    require(reduced.projection->revision >= 0);
    for (const auto& slot : reduced.projection->requestSlots) {
      if (slot.questionRequest) {
        require(slot.questionRequest->questions.size() <= 3);
        require(slot.questionRequest->conversationID == reduced.conversationID);
        checkRequest(*slot.questionRequest);
      }
    }
    projections[reduced.conversationID] = *reduced.projection;
  }
  if (const auto request = CodexDesktopIPCProjector::questionRequest(message)) checkRequest(*request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, CodexDesktopIPCStreamProjection> projections;

  const auto reduced = CodexDesktopIPCCodec::parseBody(input);
  if (reduced) {
    require(holdsOnlyItsOwnBytes(*reduced));
    project(*reduced, projections);
  }
  // nlohmann ends its input at a zero byte, taking "{}\0x" as "{}".
  const json whole = input.find('\0') == std::string_view::npos
                         ? json::parse(input, nullptr, /*allow_exceptions=*/false)
                         : json(json::value_t::discarded);
  if (whole.is_object()) {
    require(reduced.ok());
    require(*reduced == keptOf(whole, CodexDesktopIPCFields::Part::Envelope));
  }
  // Text that is not UTF-8 is kept as the whole input made valid at once
  // reads, wherever the reader's slices of it end.
  if (whole.is_discarded() && input.find('\0') == std::string_view::npos && !UnicodeText::isValidUtf8(input)) {
    const json valid = json::parse(UnicodeText::replacingInvalidUtf8(input), nullptr, /*allow_exceptions=*/false);
    if (valid.is_object()) {
      require(reduced.ok());
      require(*reduced == keptOf(valid, CodexDesktopIPCFields::Part::Envelope));
    }
  }

  // A small limit so oversized frames are reached; reads of 1 to 16 bytes
  // taken from the input's first byte.
  CodexDesktopIPCFrameDecoder decoder(4096);
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 16;
  for (std::size_t at = 0; at < size; at += step) {
    const auto decoded = decoder.append(input.substr(at, step));
    for (const auto& refusal : decoder.takeRefusals()) require(refusal.bodyBytes > 0);
    if (!decoded.ok()) break;  // the connection ends here
    require(decoder.bufferedByteCount() <= 4096 + 4 + step);
    for (const auto& message : decoded.value()) {
      require(message.is_object());
      const auto frame = CodexDesktopIPCCodec::encodeFrame(message);
      require(frame.ok());
      CodexDesktopIPCFrameDecoder again(CodexDesktopIPCCodec::kMaxFrameBytes);
      const auto reread = again.append(frame.value());
      require(reread.ok() && reread.value().size() == 1 && reread.value()[0] == message);
      project(message, projections);
    }
  }
  return 0;
}
