#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_bridge/codex_desktop_ipc_error.h"
#include "platform/canonical_json.h"
#include "platform/result.h"

namespace velmoran::desktop_bridge {

// The frame of the Codex desktop IPC, both directions: a 4-byte
// little-endian body length L (1 to 64 MiB) followed by L bytes of one JSON
// object in UTF-8. There is no delimiter, escaping or checksum. Pure; any
// thread.
struct CodexDesktopIPCCodec {
  static constexpr std::int64_t kMaxFrameBytes = 67'108'864;
  // Deeper bodies are malformed: the bridge reads a handful of levels, and
  // everything it accepts can be written again by the canonical writer.
  static constexpr int kMaxNestingDepth = CanonicalJson::kMaxDepth;
  // A full frame of "[{},{},...]" would build over 2 GB. 256 K values build
  // at most 48 MiB beside the body's text, and a body past 16 MiB takes
  // fewer (CanonicalJson::valueBudgetFor), so no body builds more than
  // 64 MiB.
  static constexpr std::uint64_t kMaxBodyValues = CanonicalJson::kMaxValues;

  // The frame of `message`, its keys sorted. MalformedFrame when `message` is
  // not an object or cannot be written (text that is not UTF-8, a number that
  // is not finite, nesting too deep); FrameTooLarge when the body exceeds
  // kMaxFrameBytes. Nothing is written by the caller in either case.
  [[nodiscard]] static Result<std::string, CodexDesktopIPCError> encodeFrame(const nlohmann::json& message);

  // The JSON object of one frame body; an error when the body is not exactly
  // one JSON object of valid UTF-8 nested at most kMaxNestingDepth levels and
  // holding at most kMaxBodyValues values, and no more than
  // CanonicalJson::valueBudgetFor(body.size()). A refused body is never built.
  [[nodiscard]] static Result<nlohmann::json, CanonicalJsonError> parseBody(std::string_view body);
};

}  // namespace velmoran::desktop_bridge
