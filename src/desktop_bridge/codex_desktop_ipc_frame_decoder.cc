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

std::string_view CodexDesktopIPCFrameRefusal::code() const {
  switch (reason) {
    case Reason::TooLarge: return "frame_too_large";
    case Reason::TooMuchKept: return "frame_over_keep_bound";
    case Reason::Malformed: return "frame_malformed";
  }
  return "frame_malformed";
}

std::string CodexDesktopIPCFrameRefusal::description() const {
  const std::string size = std::to_string(bodyBytes) + " 字节，";
  switch (reason) {
    case Reason::TooLarge: return "Codex Desktop IPC 丢弃超限帧（" + size + "超过长度上限）";
    case Reason::TooMuchKept:
      return "Codex Desktop IPC 丢弃超限帧（" + size + "其中的请求列表超过 " +
             std::to_string(CodexDesktopIPCCodec::kMaxKeptTreeBytes >> 20) + " MiB 上限）";
    case Reason::Malformed: return "Codex Desktop IPC 丢弃无效帧（" + size + "不是有效的 JSON 对象）";
  }
  return {};
}

void CodexDesktopIPCFrameDecoder::refuse(CodexDesktopIPCFrameRefusal::Reason reason, std::uint64_t bodyBytes) {
  if (reason == CodexDesktopIPCFrameRefusal::Reason::TooLarge) ++discardedOversizedFrameCount_;
  pendingRefusals_.push_back({reason, bodyBytes});
}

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
    refuse(CodexDesktopIPCFrameRefusal::Reason::TooLarge, discardedLength_);
  }
  buffered_.append(bytes);

  std::size_t offset = 0;
  while (buffered_.size() - offset >= kLengthBytes) {
    const std::string_view rest = std::string_view(buffered_).substr(offset);
    const std::uint32_t length = readLength(rest);
    if (length == 0) {
      buffered_.clear();
      return Err(CodexDesktopIPCError(CodexDesktopIPCError::Code::MalformedFrame, "zero-length frame"));
    }
    if (length > static_cast<std::uint64_t>(maxFrameBytes_)) {
      const std::size_t available = rest.size() - kLengthBytes;
      if (available < length) {
        discardedLength_ = length;
        discardRemaining_ = length - available;
        offset = buffered_.size();
        break;
      }
      offset += kLengthBytes + length;
      refuse(CodexDesktopIPCFrameRefusal::Reason::TooLarge, length);
      continue;
    }
    if (rest.size() - kLengthBytes < length) {
      // One allocation for the whole frame and the read that ends it:
      // growing by doubling would hold the old and the new copy at once,
      // up to three times the frame.
      buffered_.reserve(std::max<std::size_t>(buffered_.size(), kLengthBytes + length + kReadBytes));
      break;
    }
    auto object = CodexDesktopIPCCodec::parseBody(rest.substr(kLengthBytes, length));
    offset += kLengthBytes + length;
    if (object) {
      frames.push_back(std::move(*object));
    } else {
      // The length says where the next frame starts: only this one is lost.
      refuse(object.error().code == CanonicalJsonError::Code::TooManyValues
                 ? CodexDesktopIPCFrameRefusal::Reason::TooMuchKept
                 : CodexDesktopIPCFrameRefusal::Reason::Malformed,
             length);
    }
  }
  buffered_.erase(0, offset);
  // An idle connection would otherwise hold the room of its largest frame.
  // Only between frames: a frame under way keeps the room reserved for it.
  if (buffered_.size() < kLengthBytes && buffered_.capacity() > kKeptBufferBytes) buffered_.shrink_to_fit();
  return frames;
}

std::vector<CodexDesktopIPCFrameRefusal> CodexDesktopIPCFrameDecoder::takeRefusals() {
  std::vector<CodexDesktopIPCFrameRefusal> refusals;
  refusals.swap(pendingRefusals_);
  return refusals;
}

}  // namespace velmoran::desktop_bridge
