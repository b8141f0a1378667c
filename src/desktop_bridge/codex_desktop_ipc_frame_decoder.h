#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_bridge/codex_desktop_ipc_error.h"
#include "platform/result.h"

namespace velmoran::desktop_bridge {

// A frame that came whole but was not handed on; the stream goes on after
// it. A value.
struct CodexDesktopIPCFrameRefusal {
  enum class Reason {
    TooLarge,     // longer than the connection's frame limit
    TooMuchKept,  // what the bridge reads of it passes CodexDesktopIPCCodec::kMaxKeptTreeBytes
    Malformed,    // its body is not one JSON object as far as the bridge reads it
  };
  Reason reason = Reason::TooLarge;
  std::uint64_t bodyBytes = 0;  // the length its frame announced

  // "frame_too_large", "frame_over_keep_bound", "frame_malformed": for the diagnostics.
  std::string_view code() const;
  // The status line: "Codex Desktop IPC 丢弃超限帧（70000000 字节，超过长度上限）", ...
  std::string description() const;

  friend bool operator==(const CodexDesktopIPCFrameRefusal&, const CodexDesktopIPCFrameRefusal&) = default;
};

// Cuts the bytes of one IPC connection into frame bodies (see
// CodexDesktopIPCCodec) as they arrive and reduces each to what the bridge
// reads (CodexDesktopIPCCodec::parseBody). A frame longer than the limit is
// skipped as its bytes come in, never buffered; a body that would keep more
// than the codec's bound, or that does not decode, is dropped once read. Its
// length says where the next frame starts, so each is reported only as a
// refusal and the stream goes on. Memory stays within one accepted frame
// plus one read of kReadBytes, and what is built from it within the codec's
// bound; the room of a frame over kKeptBufferBytes is given back once no
// frame is under way. Not thread-safe: its connection calls it under its own lock.
class CodexDesktopIPCFrameDecoder {
 public:
  // The most a connection reads at once.
  static constexpr std::size_t kReadBytes = 16384;
  // Room the buffer keeps between frames: frames up to this size, most of
  // them, reuse it.
  static constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;

  // A limit below 1 counts as 1.
  explicit CodexDesktopIPCFrameDecoder(std::int64_t maxFrameBytes);

  // Adds received bytes and returns the reduced objects of the frames now
  // complete, in arrival order. MalformedFrame for a zero length, which
  // leaves nothing to tell the next frame's start by; the buffered bytes and
  // the objects of this call are dropped then, and the stream is not to be
  // read further.
  [[nodiscard]] Result<std::vector<nlohmann::json>, CodexDesktopIPCError> append(std::string_view bytes);

  // The frames refused since the last call, oldest first.
  std::vector<CodexDesktopIPCFrameRefusal> takeRefusals();

  std::int64_t discardedOversizedFrameCount() const { return discardedOversizedFrameCount_; }
  std::size_t bufferedByteCount() const { return buffered_.size(); }
  // The room the buffer holds, for tests.
  std::size_t bufferCapacity() const { return buffered_.capacity(); }

 private:
  void refuse(CodexDesktopIPCFrameRefusal::Reason reason, std::uint64_t bodyBytes);

  std::string buffered_;
  std::int64_t discardedOversizedFrameCount_ = 0;
  // Of the oversized frame being skipped: its length, and what is left of it.
  std::uint64_t discardedLength_ = 0;
  std::optional<std::uint64_t> discardRemaining_;
  std::vector<CodexDesktopIPCFrameRefusal> pendingRefusals_;
  std::int64_t maxFrameBytes_;
};

}  // namespace velmoran::desktop_bridge
