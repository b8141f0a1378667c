#include "desktop_bridge/codex_desktop_ipc_frame_decoder.h"

#include <algorithm>

#include "desktop_bridge/codex_desktop_ipc_codec.h"

namespace velmoran::desktop_bridge {

namespace {

constexpr std::size_t kLengthBytes = 4;

std::uint32_t readLength(std::string_view bytes) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return length;
}

}  // namespace

CodexDesktopIPCFrameDecoder::CodexDesktopIPCFrameDecoder(std::int64_t maxFrameBytes)
    : maxFrameBytes_(std::max<std::int64_t>(maxFrameBytes, 1)) {}

Result<std::vector<nlohmann::json>, CodexDesktopIPCError> CodexDesktopIPCFrameDecoder::append(std::string_view bytes) {
  std::vector<nlohmann::json> frames;
  // Bytes of an oversized body are dropped before they reach the buffer.
  if (discardRemaining_) {
    const auto skipped = std::min<std::uint64_t>(*discardRemaining_, bytes.size());
    bytes.remove_prefix(static_cast<std::size_t>(skipped));
    *discardRemaining_ -= skipped;
    if (*discardRemaining_ > 0) return frames;
    discardRemaining_.reset();
    ++discardedOversizedFrameCount_;
    pendingErrorCodes_.emplace_back(kFrameTooLargeCode);
  }
  buffered_.append(bytes);

  std::size_t offset = 0;
  const auto fail = [&](std::string detail) {
    buffered_.clear();
    return Err(CodexDesktopIPCError(CodexDesktopIPCError::Code::MalformedFrame, std::move(detail)));
  };
  while (buffered_.size() - offset >= kLengthBytes) {
    const std::string_view rest = std::string_view(buffered_).substr(offset);
    const std::uint32_t length = readLength(rest);
    if (length == 0) return fail("zero-length frame");
    if (length > static_cast<std::uint64_t>(maxFrameBytes_)) {
      const std::size_t available = rest.size() - kLengthBytes;
      if (available < length) {
        discardRemaining_ = length - available;
        offset = buffered_.size();
        break;
      }
      offset += kLengthBytes + length;
      ++discardedOversizedFrameCount_;
      pendingErrorCodes_.emplace_back(kFrameTooLargeCode);
      continue;
    }
    if (rest.size() - kLengthBytes < length) break;
    auto object = CodexDesktopIPCCodec::parseBody(rest.substr(kLengthBytes, length));
    if (!object) return fail(object.error().description());
    frames.push_back(std::move(*object));
    offset += kLengthBytes + length;
  }
  buffered_.erase(0, offset);
  return frames;
}

std::vector<std::string> CodexDesktopIPCFrameDecoder::takeErrorCodes() {
  std::vector<std::string> codes;
  codes.swap(pendingErrorCodes_);
  return codes;
}

}  // namespace velmoran::desktop_bridge
