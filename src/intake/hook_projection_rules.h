#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ledger/normalized_event.h"

namespace velmoran::intake {

// What the hook projectors (Codex, DeepSeek Harness, WorkBuddy, Antigravity)
// share: the input limit, reading the hook's JSON object with strict field
// types, the value and project-name rules, digests, the working directory,
// tool-failure detection and the final check of the event they build.
// Projectors never see chat text: they keep identifiers, names and status
// words and reduce the rest to SHA-256 digests. Pure; any thread.
struct HookProjectionRules {
  static constexpr std::size_t kMaxInputBytes = 262144;
  static constexpr std::size_t kMaxValueBytes = 160;
  static constexpr std::size_t kMaxProjectNameBytes = 128;
  static constexpr std::string_view kSource = "hook";

  // The input's top-level JSON object; none above kMaxInputBytes or for
  // anything that is not one JSON object.
  static std::optional<nlohmann::json> parseObject(std::string_view input);

  // Lower-case hexadecimal SHA-256 of the bytes (64 digits, no prefix).
  static std::string digest(std::string_view text);
  // The parts joined with "|": the key texts that identifiers are digests of.
  static std::string joined(std::initializer_list<std::string_view> parts);
  // "sha256:" + digest of the working-directory path.
  static std::string cwdDigest(std::string_view cwd) { return "sha256:" + digest(cwd); }
  // "subagent:" + digest(sessionID + "|" + agentID).
  static std::string childSessionID(std::string_view sessionID, std::string_view agentID);

  // None for an absent or empty value, one over 160 bytes or one holding a
  // control character; the value unchanged (not trimmed) otherwise.
  static std::optional<std::string> safeValue(const std::optional<std::string>& value);
  // None for an empty name, one over 128 bytes or one with a control character.
  static std::optional<std::string> safeProjectName(std::string_view name);
  // The last component of a file path, trailing slashes ignored; "/" for the
  // root. A relative path is taken against the current directory, so the
  // empty path names the current directory's last component.
  static std::string lastPathComponent(std::string_view path);

  // ASCII letters changed case, everything else kept: the status words and
  // kinds compared against are ASCII.
  static std::string lowercased(std::string_view text);
  static std::string uppercased(std::string_view text);

  // "tool_reported_error" or "tool_exit_nonzero" when the input's
  // "tool_response" object reports a failure, else none.
  static std::optional<std::string_view> postToolFailureCode(const nlohmann::json& input);

  // Sets the payload digest and runs the event validator; none when the
  // event may not enter (an identifier over 160 bytes, a control character).
  static std::optional<ledger::NormalizedEvent> finish(ledger::NormalizedEvent event);
};

// Reads typed fields of a hook's JSON object. A missing key or JSON null
// reads as absent; a value of another JSON type marks the whole input as
// unreadable (ok() turns false), as a strict decoder would.
class HookInputFields {
 public:
  // Borrows `object` for the reader's lifetime.
  explicit HookInputFields(const nlohmann::json& object) : object_(object) {}

  std::optional<std::string> text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  // Integral JSON numbers within the signed 64-bit range; fractions, booleans
  // and text are the wrong type.
  std::optional<std::int64_t> integer(std::string_view key);
  std::optional<std::vector<std::string>> textList(std::string_view key);
  // A nested object, or none; any other type is wrong.
  const nlohmann::json* object(std::string_view key);

  bool ok() const { return ok_; }

 private:
  const nlohmann::json* find(std::string_view key) const;

  const nlohmann::json& object_;
  bool ok_ = true;
};

}  // namespace velmoran::intake
