#pragma once

#include <cstdint>
#include <string>

namespace velmoran::desktop_bridge {

// A failure of the Codex Desktop bridge: connecting to the desktop
// application's IPC socket, a frame, a request or an answer. Outside the
// bridge it is seen only as its description (an answer's failure message, a
// status line), so the texts are the user's. A value; any thread.
struct CodexDesktopIPCError {
  enum class Code {
    ConnectionFailed,  // a socket call failed; errorNumber says why
    SocketMissing,
    SocketOwnerMismatch,
    InvalidSocket,
    SocketPathTooLong,
    HandshakeFailed,
    Timeout,
    ProtocolVersionMismatch,
    OwnerUnsupported,
    RequestExpired,
    DuplicateSubmission,
    InvalidAnswer,
    FrameTooLarge,
    MalformedFrame,
    Disconnected,
  };
  Code code = Code::Disconnected;
  std::int32_t errorNumber = 0;  // for ConnectionFailed
  std::string detail;            // the failing call, for the log; not compared
  // SocketOwnerMismatch: the folder or link on the way that another user
  // may change, in the user's words; empty when the socket itself is not
  // the user's. Not compared.
  std::string reason;

  CodexDesktopIPCError() = default;
  explicit CodexDesktopIPCError(Code c, std::string why = {}) : code(c), detail(std::move(why)) {}
  static CodexDesktopIPCError connectionFailed(std::int32_t errorNumber, std::string detail = {});

  // "连接 Codex Desktop IPC 失败（111）", "Codex Desktop IPC 已断开", ...
  std::string description() const;

  // Equal when the case and the error number are.
  friend bool operator==(const CodexDesktopIPCError& a, const CodexDesktopIPCError& b) {
    return a.code == b.code && a.errorNumber == b.errorNumber;
  }
};

}  // namespace velmoran::desktop_bridge
