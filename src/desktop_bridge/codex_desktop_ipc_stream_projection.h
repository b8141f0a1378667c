#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/codex_desktop_question.h"

namespace velmoran::desktop_bridge {

// One entry of a conversation's pending-request list, in list order. Entries
// that are not questions, or whose question does not parse, still take a
// slot, so patch indexes keep pointing at the right entry. A value.
struct CodexDesktopIPCRequestSlot {
  std::optional<std::string> requestID;
  std::optional<state::CodexDesktopQuestionRequest> questionRequest;
  bool isCompleted = false;

  friend bool operator==(const CodexDesktopIPCRequestSlot&, const CodexDesktopIPCRequestSlot&) = default;
};

// What the bridge keeps of one followed conversation's stream: the revision
// reached and the request slots. A value.
struct CodexDesktopIPCStreamProjection {
  std::int64_t revision = 0;
  std::vector<CodexDesktopIPCRequestSlot> requestSlots;

  // The question requests of the slots not completed, in slot order.
  std::vector<state::CodexDesktopQuestionRequest> questionRequests() const {
    std::vector<state::CodexDesktopQuestionRequest> open;
    for (const auto& slot : requestSlots) {
      if (!slot.isCompleted && slot.questionRequest) open.push_back(*slot.questionRequest);
    }
    return open;
  }

  friend bool operator==(const CodexDesktopIPCStreamProjection&, const CodexDesktopIPCStreamProjection&) = default;
};

// The outcome of reducing one stream message. A value.
struct CodexDesktopIPCStreamReduction {
  enum class Kind {
    Snapshot,       // a complete new projection
    Patches,        // the current projection with the patches applied
    Resynchronize,  // for a known conversation but not applicable: have it resent
    Ignored,        // not a usable stream message
  };
  Kind kind = Kind::Ignored;
  std::string conversationID;                               // all but Ignored
  std::optional<CodexDesktopIPCStreamProjection> projection;  // Snapshot and Patches

  static CodexDesktopIPCStreamReduction snapshot(std::string conversation, CodexDesktopIPCStreamProjection projection) {
    return {Kind::Snapshot, std::move(conversation), std::move(projection)};
  }
  static CodexDesktopIPCStreamReduction patches(std::string conversation, CodexDesktopIPCStreamProjection projection) {
    return {Kind::Patches, std::move(conversation), std::move(projection)};
  }
  static CodexDesktopIPCStreamReduction resynchronize(std::string conversation) {
    return {Kind::Resynchronize, std::move(conversation), std::nullopt};
  }
  static CodexDesktopIPCStreamReduction ignored() { return {}; }

  friend bool operator==(const CodexDesktopIPCStreamReduction&, const CodexDesktopIPCStreamReduction&) = default;
};

}  // namespace velmoran::desktop_bridge
