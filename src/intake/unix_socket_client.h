#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "intake/unix_socket_error.h"
#include "platform/result.h"

namespace velmoran::intake {

// The client side of the event socket (see UnixSocketServer for the line
// protocol), used by the hook helper. It keeps no state, may run on any
// thread and needs no instance; it links none of the server.
class UnixSocketClient {
 public:
  UnixSocketClient() = delete;

  // Connects, writes `message` and a newline, and closes.
  // MessageTooLarge (no connection made) above kMaxSocketMessageBytes;
  // InvalidPath for an unusable path; System(EINVAL) for an empty message or
  // one holding a newline, which would arrive as nothing or as a different
  // line; System when connecting or writing fails or takes longer than 10 s.
  [[nodiscard]] static Result<void, UnixSocketError> send(std::string_view message, const std::string& socketPath);
  // As send(), then waits up to `responseTimeoutSeconds` (total; a value that
  // is not positive waits for nothing) for one reply line. None when the
  // server closed without a reply, the time passed, or the reply was empty or
  // too long.
  [[nodiscard]] static Result<std::optional<std::string>, UnixSocketError> exchange(
      std::string_view message, const std::string& socketPath, double responseTimeoutSeconds);
};

}  // namespace velmoran::intake
