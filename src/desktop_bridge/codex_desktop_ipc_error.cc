/*
 * Builds the connection-failure error and turns an error's code into the Chinese text the user
 * reads, adding the error number or the reason only where the code calls for it.
 */
#include "desktop_bridge/codex_desktop_ipc_error.h"

namespace velmoran::desktop_bridge {

CodexDesktopIPCError CodexDesktopIPCError::connectionFailed(std::int32_t errorNumber, std::string detail) {
  CodexDesktopIPCError error(Code::ConnectionFailed, std::move(detail));
  // The constructor takes no number, so it is set here; equality compares it, so failures with 2
  // and 111 differ even though their code is the same.
  error.errorNumber = errorNumber;
  return error;
}

std::string CodexDesktopIPCError::description() const {
  // There is no default case, so a compiler can warn when a new code lacks its text.
  switch (code) {
    case Code::ConnectionFailed: return "连接 Codex Desktop IPC 失败（" + std::to_string(errorNumber) + "）";
    case Code::SocketMissing: return "Codex Desktop IPC socket 不存在";
    case Code::SocketOwnerMismatch:
      // A filled reason replaces the ownership wording, because then a folder or link on the way
      // is at fault.
      return reason.empty() ? "Codex Desktop IPC socket 不属于当前用户" : "Codex Desktop IPC socket 无法使用：" + reason;
    case Code::InvalidSocket: return "Codex Desktop IPC 路径不是有效 socket";
    case Code::SocketPathTooLong: return "Codex Desktop IPC socket 路径过长";
    case Code::HandshakeFailed: return "Codex Desktop IPC 初始化握手失败";
    case Code::Timeout: return "Codex Desktop IPC 请求超时";
    case Code::ProtocolVersionMismatch: return "Codex Desktop IPC 协议版本不匹配";
    case Code::OwnerUnsupported: return "当前 Codex 会话不支持岛内回答";
    case Code::RequestExpired: return "Codex 提问已过期或会话已结束";
    case Code::DuplicateSubmission: return "此 Codex 提问已经提交过";
    case Code::InvalidAnswer: return "Codex 答案与原问题不匹配";
    case Code::FrameTooLarge: return "Codex Desktop IPC 消息超过 64 MiB 上限";
    case Code::MalformedFrame: return "Codex Desktop IPC 消息格式无效";
    case Code::Disconnected: return "Codex Desktop IPC 已断开";
  }
  // Reached only when code holds a value outside the enumeration.
  return "Codex Desktop IPC 已断开";
}

}  // namespace velmoran::desktop_bridge
