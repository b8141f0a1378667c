#pragma once

#include <optional>
#include <string>

namespace velmoran::catalogs {

// The latest turn of a Codex session as the app-server reports it. A value.
struct CodexTurnSnapshot {
  std::string sessionID;
  std::string turnID;
  std::string status;  // for example "failed" or "completed"
  std::optional<std::string> errorCode;

  // A turn that failed because the service was overloaded can be retried
  // with empty input.
  bool isRetryableCapacityFailure() const { return status == "failed" && errorCode == "serverOverloaded"; }

  friend bool operator==(const CodexTurnSnapshot&, const CodexTurnSnapshot&) = default;
};

// The outcome of an empty-input retry turn. A value.
struct CodexEmptyRetryResult {
  std::string turnID;
  std::string status;
  std::optional<std::string> errorCode;

  bool isRetryableCapacityFailure() const { return status == "failed" && errorCode == "serverOverloaded"; }

  friend bool operator==(const CodexEmptyRetryResult&, const CodexEmptyRetryResult&) = default;
};

}  // namespace velmoran::catalogs
