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

// Cuts the bytes of one IPC connection into frame bodies (see
// CodexDesktopIPCCodec) as they arrive. A frame longer than the limit is
// skipped as its bytes come in, never buffered, and reported only through
// the "frame_too_large" code; so memory stays within one accepted frame plus
// one read, and the values built from it within the codec's budget. Not thread-safe: its connection calls it under its own lock.
class CodexDesktopIPCFrameDecoder {
 public:
  static constexpr std::string_view kFrameTooLargeCode = "frame_too_large";

  // A limit below 1 counts as 1.
  explicit CodexDesktopIPCFrameDecoder(std::int64_t maxFrameBytes);

  // Adds received bytes and returns the objects of the frames now complete,
  // in arrival order. MalformedFrame for a zero length or a body that is not
  // one JSON object (see CodexDesktopIPCCodec::parseBody); the buffered bytes
  // and the objects of this call are dropped then, and the stream is not to
  // be read further.
  [[nodiscard]] Result<std::vector<nlohmann::json>, CodexDesktopIPCError> append(std::string_view bytes);

  // The codes gathered since the last call, oldest first.
  std::vector<std::string> takeErrorCodes();

  std::int64_t discardedOversizedFrameCount() const { return discardedOversizedFrameCount_; }
  std::size_t bufferedByteCount() const { return buffered_.size(); }

 private:
  std::string buffered_;
  std::int64_t discardedOversizedFrameCount_ = 0;
  std::optional<std::uint64_t> discardRemaining_;
  std::vector<std::string> pendingErrorCodes_;
  std::int64_t maxFrameBytes_;
};

}  // namespace velmoran::desktop_bridge
