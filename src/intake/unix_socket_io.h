#pragma once

// Socket plumbing shared by the event socket's server and client sides.
// Internal to intake: the public headers do not include it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "intake/unix_socket_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmoran::intake {

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

UnixSocketError socketSystemError(int errorNumber, std::string detail);
UnixSocketError socketError(UnixSocketError::Code code, std::string detail);

// A path the socket address can hold exactly: 1 to 103 bytes, no zero byte
// (which would cut it, or make it an abstract address). Otherwise InvalidPath.
[[nodiscard]] Result<void, UnixSocketError> checkSocketPath(std::string_view path);

// A connected AF_UNIX stream socket with close-on-exec. A blocking one gets a
// send time-out, which on Linux also bounds the wait for a full listen
// backlog, so a stalled server cannot hang the hook helper. A non-blocking
// one fails at once with EAGAIN when the backlog is full.
[[nodiscard]] Result<UniqueFd, UnixSocketError> connectSocket(const std::string& path, bool nonBlocking);

// Binds `fd` to `path` (already checked with checkSocketPath).
int bindSocket(int fd, const std::string& path);

// Writes `line` and one newline, continuing after partial writes; a closed
// peer gives EPIPE, never a signal.
[[nodiscard]] Result<void, UnixSocketError> writeLine(int fd, std::string_view line);

// Gathers one line from the chunks read off a socket, on either side: the
// line ends at its first newline (later bytes are ignored) or where the
// peer closes. Refused when empty or longer than 262144 bytes, so a line
// cut short or oversized is never handed on as complete. A value used by
// one thread.
class LineFraming {
 public:
  enum class State { More, Complete, Refused };

  // Takes the next chunk read; after complete or refused, it changes nothing.
  State add(std::string_view chunk);
  // The peer closed its side.
  State end();
  State state() const { return state_; }
  // The line so far (without the newline); whole once complete.
  std::string& line() { return line_; }

 private:
  std::string line_;
  State state_ = State::More;
};

// Reads one line of 1 to 262144 bytes (newline not included). The line ends
// at its first newline (later bytes are ignored) or at end of stream. A
// read error, an empty or oversized line, or the deadline passing gives
// none: a line cut short is never handed on as complete.
std::optional<std::string> readLine(int fd, SteadyDeadline deadline);

// The user id of the process at the other end, from SO_PEERCRED.
std::optional<uid_t> peerUserId(int fd);

}  // namespace velmoran::intake
