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
  // No frame is written deeper. The reader keeps only the levels the tables
  // name, 13 at most, and passes over deeper ones uncounted: no body is
  // refused for its depth, and what is kept can always be written again.
  static constexpr int kMaxNestingDepth = CanonicalJson::kMaxDepth;
  // What one body may keep of what the bridge reads: the kept text (strings
  // and keys) and CanonicalJson::kTreeBytesPerValue for each kept value.
  // A conversation's request list of a few hundred entries keeps well under
  // 1 MiB; the bound allows 87 K bare values, or 16 MiB of text.
  static constexpr std::uint64_t kMaxKeptTreeBytes = std::uint64_t{16} << 20;

  // The frame of `message`, its keys sorted. MalformedFrame when `message` is
  // not an object or cannot be written (text that is not UTF-8, a number that
  // is not finite, nesting too deep); FrameTooLarge when the body exceeds
  // kMaxFrameBytes. Nothing is written by the caller in either case.
  [[nodiscard]] static Result<std::string, CodexDesktopIPCError> encodeFrame(const nlohmann::json& message);

  // The JSON object of one frame body, reduced to the members the bridge
  // reads (CodexDesktopIPCFields): the envelope, the reply's result flags,
  // and of "params" the conversation and request keys, the stream change
  // with its request list and its patches of that list, and the questions.
  // Everything else is passed over without being built or checked closely:
  // a String to its closing quote, a container by counting its brackets
  // (no depth bound, no recursion), a number or word to the next delimiter.
  // So a conversation of any length costs only its requests, and what a
  // program writes into its items (a lone surrogate, a 1,000-digit number,
  // bytes that are not UTF-8) cannot cost the frame.
  // What is kept is read as JSON, its text built once and made valid: an
  // escaped lone surrogate and bytes that are not UTF-8 become U+FFFD.
  // A repeated key replaces the earlier member, as in a whole parse; of a
  // patch, the last "path" decides whether the last "value" is kept,
  // whichever of them comes first.
  // Where the bridge expects a value of one kind and finds a container of
  // another (an object for a list, a list for a String), an empty container
  // of the kind found stands in for it: every check the bridge makes on the
  // reduced object answers as on the whole one. Reducing a reduced object
  // gives it again.
  //
  // Malformed when the body is not one JSON object as far as it is read,
  // including a kept number no double holds (1e400); TooManyValues when
  // what it keeps would pass kMaxKeptTreeBytes, counted before each value is
  // built (a text with its U+FFFD), so nothing past the bound is. No body
  // is refused for its depth.
  [[nodiscard]] static Result<nlohmann::json, CanonicalJsonError> parseBody(std::string_view body);
};

}  // namespace velmoran::desktop_bridge
