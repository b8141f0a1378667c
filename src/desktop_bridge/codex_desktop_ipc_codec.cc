#include "desktop_bridge/codex_desktop_ipc_codec.h"

namespace velmoran::desktop_bridge {

Result<std::string, CodexDesktopIPCError> CodexDesktopIPCCodec::encodeFrame(const nlohmann::json& message) {
  if (!message.is_object()) return Err(CodexDesktopIPCError(CodexDesktopIPCError::Code::MalformedFrame, "not an object"));
  auto body = CanonicalJson::write(message);
  if (!body) return Err(CodexDesktopIPCError(CodexDesktopIPCError::Code::MalformedFrame, "cannot serialise"));
  if (body->empty() || body->size() > static_cast<std::uint64_t>(kMaxFrameBytes)) {
    return Err(CodexDesktopIPCError(CodexDesktopIPCError::Code::FrameTooLarge, std::to_string(body->size()) + " bytes"));
  }
  const auto length = static_cast<std::uint32_t>(body->size());
  std::string frame;
  frame.reserve(4 + body->size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame += *body;
  return frame;
}

Result<nlohmann::json, CanonicalJsonError> CodexDesktopIPCCodec::parseBody(std::string_view body) {
  auto value = CanonicalJson::parseBounded(body, {kMaxBodyValues, kMaxNestingDepth, std::nullopt});
  if (value && !value->is_object()) return Err(CanonicalJsonError{CanonicalJsonError::Code::Malformed, 1});
  return value;
}

}  // namespace velmoran::desktop_bridge
