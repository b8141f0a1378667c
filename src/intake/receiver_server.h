#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "intake/unix_socket_error.h"
#include "platform/result.h"

namespace velmoran::intake {

// What EventReceiverSupervisor keeps alive: a server that hands each received
// line to a handler. UnixSocketServer in the application; tests may script
// their own to inject failures.
class ReceiverServer {
 public:
  // Called on the server's thread with one request line (no newline); the
  // bytes it returns are sent back as one reply line, none sends nothing.
  // The server says which lines may block and where those calls run
  // (UnixSocketServer: on a worker each), so several calls may run at once.
  using MessageHandler = std::function<std::optional<std::string>(std::string_view line)>;

  virtual ~ReceiverServer() = default;
  // Starts serving; nothing happens when it already serves.
  [[nodiscard]] virtual Result<void, UnixSocketError> start(MessageHandler onMessage) = 0;
  // True only while the server really serves.
  virtual bool isHealthy() const = 0;
  // Stops serving; never fails, and may be called when not serving.
  virtual void stop() = 0;
};

}  // namespace velmoran::intake
