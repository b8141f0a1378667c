#include "desktop_bridge/codex_desktop_ipc_codec.h"

namespace velmoran::desktop_bridge {

namespace {

// The deepest bracket nesting outside strings, stopping as soon as it passes
// `limit`: a quick linear look before the parser builds anything.
bool nestsAtMost(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

}  // namespace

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

std::optional<nlohmann::json> CodexDesktopIPCCodec::parseBody(std::string_view body) {
  if (!nestsAtMost(body, kMaxNestingDepth)) return std::nullopt;
  auto value = CanonicalJson::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace velmoran::desktop_bridge
