#include "intake/unix_socket_client.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "intake/unix_socket_io.h"
#include "intake/unix_socket_limits.h"

namespace velmoran::intake {

namespace {

// Connects and writes one line; the checks come first so a refused message
// never opens a connection.
Result<UniqueFd, UnixSocketError> deliver(std::string_view message, const std::string& socketPath) {
  if (message.size() > kMaxSocketMessageBytes) {
    return Err(socketError(UnixSocketError::Code::MessageTooLarge,
                           "message of " + std::to_string(message.size()) + " bytes"));
  }
  // An empty line reaches no handler and a newline would end the line early:
  // either would be a success for a message that never arrives whole.
  if (message.empty() || message.find('\n') != std::string_view::npos) {
    return Err(socketSystemError(EINVAL, message.empty() ? "empty message" : "message holds a newline"));
  }
  auto connected = connectSocket(socketPath, /*nonBlocking=*/false);
  if (!connected.ok()) return connected;
  UniqueFd fd = std::move(connected).value();
  // Only our own application may receive an event or answer a permission
  // request: a process of another user squatting the path must never
  // approve a tool call. The listener's credentials date from its listen().
  if (peerUserId(fd.get()) != ::geteuid()) return Err(socketSystemError(EACCES, "listener runs as another user"));
  if (auto written = writeLine(fd.get(), message); !written.ok()) return Err(written.error());
  return fd;
}

SteadyDeadline replyDeadline(double seconds) {
  if (std::isinf(seconds) && seconds > 0) return std::nullopt;
  if (!(seconds > 0)) seconds = 0;  // a negative or NaN wait means: do not wait
  const auto wait = std::chrono::duration<double>(std::min(seconds, 3.0e7));
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
}

}  // namespace

Result<void, UnixSocketError> UnixSocketClient::send(std::string_view message, const std::string& socketPath) {
  auto delivered = deliver(message, socketPath);
  if (!delivered.ok()) return Err(delivered.error());
  return {};
}

Result<std::optional<std::string>, UnixSocketError> UnixSocketClient::exchange(std::string_view message,
                                                                              const std::string& socketPath,
                                                                              double responseTimeoutSeconds) {
  auto delivered = deliver(message, socketPath);
  if (!delivered.ok()) return Err(delivered.error());
  const UniqueFd fd = std::move(delivered).value();
  return readLine(fd.get(), replyDeadline(responseTimeoutSeconds));
}

}  // namespace velmoran::intake
