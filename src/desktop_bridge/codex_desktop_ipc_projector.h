#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_bridge/codex_desktop_ipc_stream_projection.h"
#include "ledger/normalized_event.h"
#include "platform/instant.h"
#include "state/codex_desktop_question.h"

namespace velmoran::desktop_bridge {

// Turns the Codex desktop application's conversation-stream broadcasts and
// question broadcasts into projections and validated question requests, and
// builds what goes back: the answers payload and the ledger's question event.
// Stateless; the connector keeps the projections. Pure; any thread. Nothing
// here fails loudly: unusable input gives Ignored, Resynchronize or nothing.
// Sizes are UTF-8 bytes.
struct CodexDesktopIPCProjector {
  static constexpr std::string_view kSource = "codex_desktop_ipc";

  // Reduces one whole broadcast frame against the conversation's current
  // projection (null when there is none). Ignored when the message cannot be
  // tied to a conversation and a revision; Resynchronize when it can but does
  // not apply (a patch onto another revision, a bad patch, a snapshot of
  // another conversation).
  static CodexDesktopIPCStreamReduction reduceThreadStreamState(const nlohmann::json& message,
                                                                const CodexDesktopIPCStreamProjection* current);

  // The open question requests of a snapshot message; empty for anything else.
  static std::vector<state::CodexDesktopQuestionRequest> questionRequests(const nlohmann::json& message);

  // The question of a "codex/event/request_user_input" broadcast, or else the
  // first open question of a snapshot broadcast; none otherwise.
  static std::optional<state::CodexDesktopQuestionRequest> questionRequest(const nlohmann::json& message);

  // The ledger's question_requested event. Its identifier depends only on the
  // conversation and request, so a question reported twice is stored once.
  // The parts are joined by "|" unescaped, as stored identifiers already are:
  // conversation "a|b" with request "c" shares an identifier with "a" and
  // "b|c".
  static ledger::NormalizedEvent normalizedEvent(const state::CodexDesktopQuestionRequest& request, Instant now);

  // The "response" parameter of the submit request:
  // {"answers": {question id: {"answers": [...]}}}. None when the answers do
  // not fit the questions exactly, or when any question is secret.
  static std::optional<nlohmann::json> response(const state::CodexDesktopQuestionRequest& request,
                                                const state::CodexDesktopAnswers& answers);
};

}  // namespace velmoran::desktop_bridge
