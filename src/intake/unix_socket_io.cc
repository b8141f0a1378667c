/*
 * Opens, binds, reads and writes AF_UNIX stream sockets that carry one newline-ended line each
 * way. Paths pass a check before they are copied into a socket address, and failures come back as
 * UnixSocketError values or as an empty optional. Reading runs through LineFraming, a small state
 * machine that both the blocking readLine here and the server's non-blocking loop feed with chunks
 * until it leaves More.
 */
#include "intake/unix_socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "intake/unix_socket_limits.h"

namespace velmoran::intake {

namespace {

constexpr std::size_t kReadChunkBytes = 4096;
// Long enough for any live server to take a line, short enough that an agent
// waiting on the helper notices no hang.
constexpr int kClientSendTimeoutSeconds = 10;

// Copies without a bounds check, so the path must have passed checkSocketPath first. The memset
// supplies the terminating zero that the length counts: with sun_path at offset 2 on Linux, a
// 103-byte path gives 2 + 103 + 1 = 106.
socklen_t fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Milliseconds left until `deadline`, rounded up so a wait never spins; -1
// without a deadline.
int pollTimeout(const SteadyDeadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives 0, so poll still looks once without waiting; the upper bound
  // of one hour keeps the count within int.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 3'600'000));
}

}  // namespace

UnixSocketError socketSystemError(int errorNumber, std::string detail) {
  UnixSocketError e;
  e.code = UnixSocketError::Code::System;
  // Kept as a number beside the text because callers branch on it: clearThePath tells
  // ECONNREFUSED, a stale socket, from EAGAIN, a busy server.
  e.errorNumber = errorNumber;
  e.detail = std::move(detail) + ": " + std::strerror(errorNumber);
  return e;
}

UnixSocketError socketError(UnixSocketError::Code code, std::string detail) {
  UnixSocketError e;
  e.code = code;
  e.detail = std::move(detail);
  return e;
}

Result<void, UnixSocketError> checkSocketPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxSocketPathBytes || path.find('\0') != std::string_view::npos) {
    return Err(socketError(UnixSocketError::Code::InvalidPath,
                           "unusable socket path (" + std::to_string(path.size()) + " bytes)"));
  }
  return {};
}

Result<UniqueFd, UnixSocketError> connectSocket(const std::string& path, bool nonBlocking) {
  if (auto checked = checkSocketPath(path); !checked.ok()) return Err(checked.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return Err(socketSystemError(errno, "socket"));
  if (!nonBlocking) {
    const timeval timeout{kClientSendTimeoutSeconds, 0};
    // Must be set before connect, whose wait it also bounds.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
      return Err(socketSystemError(errno, "setsockopt SO_SNDTIMEO"));
    }
  }
  sockaddr_un address;
  const socklen_t length = fillAddress(path, address);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return Err(socketSystemError(errno, "connect " + path));
  }
  return fd;
}

int bindSocket(int fd, const std::string& path) {
  sockaddr_un address;
  const socklen_t length = fillAddress(path, address);
  // Returns bind's own result, so a caller must read errno before making another call.
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
}

Result<void, UnixSocketError> writeLine(int fd, std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  if (const int err = writeAll(fd, bytes); err != 0) return Err(socketSystemError(err, "send"));
  return {};
}

LineFraming::State LineFraming::add(std::string_view chunk) {
  if (state_ != State::More) return state_;
  const auto newline = chunk.find('\n');
  const std::string_view part = chunk.substr(0, newline);
  // Tested before appending, so line_ never outgrows the limit: with 262000 bytes held, 144 more
  // fit and 145 are refused.
  if (line_.size() + part.size() > kMaxSocketMessageBytes) return state_ = State::Refused;
  line_.append(part);
  if (newline == std::string_view::npos) return state_;
  // "ab\ncd" completes as "ab", while a lone newline is refused.
  return state_ = line_.empty() ? State::Refused : State::Complete;
}

LineFraming::State LineFraming::end() {
  // A peer may end its line by closing instead of with a newline.
  if (state_ == State::More) state_ = line_.empty() ? State::Refused : State::Complete;
  return state_;
}

std::optional<std::string> readLine(int fd, SteadyDeadline deadline) {
  LineFraming framing;
  char chunk[kReadChunkBytes];
  while (framing.state() == LineFraming::State::More) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, pollTimeout(deadline));
    // The retry works out its time-out afresh from the fixed deadline, so repeated signals cannot
    // prolong the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;  // time-out or error: what came so far is not a line
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      // End of stream moves the state out of More, which ends the loop.
      framing.end();
    } else {
      framing.add(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  }
  if (framing.state() != LineFraming::State::Complete) return std::nullopt;
  return std::move(framing.line());
}

std::optional<uid_t> peerUserId(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // A short result would leave part of the zeroed struct in place, and user id 0 would read as
  // root.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

}  // namespace velmoran::intake
