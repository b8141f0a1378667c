#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instant.h"

namespace velmoran::state {

// Where one queued empty-input retry of a Codex turn stands.
enum class CodexRetryQueueState { Available, Queued, Submitted, Ignored };

std::string_view rawValue(CodexRetryQueueState state);
std::optional<CodexRetryQueueState> codexRetryQueueStateFromRaw(std::string_view raw);

// One entry of the Codex retry queue: at most one per Codex session.
struct CodexRetryRecord {
  std::string sessionID;  // the Codex thread identifier, without provider
  std::string failedTurnID;
  CodexRetryQueueState state = CodexRetryQueueState::Available;
  std::optional<std::string> submittedTurnID;
  Instant updatedAt;

  friend bool operator==(const CodexRetryRecord&, const CodexRetryRecord&) = default;
};

// The stored form of the queue under "codex_retry_queue_v1": a JSON array of
// objects with "sessionID", "failedTurnID", "state", "submittedTurnID" (left
// out when absent) and "updatedAt" in seconds since 2001-01-01. Pure; any thread.
struct CodexRetryQueueCodec {
  static constexpr std::string_view kSettingsKey = "codex_retry_queue_v1";

  // None when a text is not valid UTF-8 (nothing is written then).
  static std::optional<std::string> encode(const std::vector<CodexRetryRecord>& records);
  // The records in stored order; none when the value as a whole is unreadable
  // (not an array, a missing or mistyped key, an unknown state, a time that is
  // not a finite number). One bad object spoils the whole list on purpose: a
  // half-read queue could resurrect retries the user already dismissed.
  static std::optional<std::vector<CodexRetryRecord>> decode(std::string_view bytes);
};

}  // namespace velmoran::state
