#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/instant.h"

namespace velmoran::state {

// One question of a pending Codex desktop question request. A value.
struct CodexDesktopQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<std::string> options;
  bool allowsMultiple = false;  // several options may be chosen
  bool allowsOther = false;     // a free-text answer is allowed
  bool isSecret = false;        // answered only inside the desktop application

  friend bool operator==(const CodexDesktopQuestion&, const CodexDesktopQuestion&) = default;
};

// A pending question request of the Codex desktop application. The
// conversation identifier is the Codex session identifier. A value.
struct CodexDesktopQuestionRequest {
  std::string conversationID;
  std::string requestID;
  std::vector<CodexDesktopQuestion> questions;  // in the application's order

  friend bool operator==(const CodexDesktopQuestionRequest&, const CodexDesktopQuestionRequest&) = default;
};

// The user's answers to one question request: question identifier → the
// chosen option labels or typed texts, in the order given.
using CodexDesktopAnswers = std::map<std::string, std::vector<std::string>>;

// The frames the Codex Desktop bridge read but could not keep since the
// application started, whose questions the island never saw: for the
// diagnostics. A value.
struct CodexDesktopRefusedFrames {
  std::uint64_t count = 0;
  // Of the last one: its body's length, why ("frame_too_large", ...) and when.
  std::uint64_t lastBodyBytes = 0;
  std::string lastCode;
  std::optional<Instant> lastAt;

  friend bool operator==(const CodexDesktopRefusedFrames&, const CodexDesktopRefusedFrames&) = default;
};

}  // namespace velmoran::state
