#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "intake/receiver_server.h"
#include "intake/unix_socket_error.h"
#include "platform/result.h"

namespace velmoran::intake {

// The event socket between the hook helper and the application: a Unix
// stream socket carrying one newline-terminated line per connection and at
// most one reply line, each 1 to kMaxMessageBytes bytes.
//
// Server side: one instance per socket path, owned by the application and
// driven from one thread (the supervisor's). It accepts on a thread of its
// own and serves each connection on a worker, at most
// Limits::maxConcurrentConnections at once; only connections from our own
// user are read. The socket file is 0600 in a 0700 folder; a ".lock" file
// beside it serialises creating and removing it between processes. A failed
// start leaves the server stopped and every file that is not ours in place.
//
// Client side: the static send() and exchange(), used by the hook helper;
// they keep no state, may run on any thread and need no instance.
class UnixSocketServer final : public ReceiverServer {
 public:
  using MessageHandler = ReceiverServer::MessageHandler;

  // The largest line body in either direction, newline not counted. The hook
  // helper caps its standard input with the same number.
  static constexpr std::size_t kMaxMessageBytes = 262144;
  // Longer paths are refused, never cut to a different path.
  static constexpr std::size_t kMaxPathBytes = 103;

  struct Limits {
    // How long a peer may take to send its whole line; a silent peer must not
    // hold a worker for ever.
    double readTimeoutSeconds = 5.0;
    // Connections served at once; more wait in the listen backlog. Each
    // blocking approval holds one.
    int maxConcurrentConnections = 64;
  };

  // Touches nothing on disk.
  explicit UnixSocketServer(std::string socketPath);
  UnixSocketServer(std::string socketPath, Limits limits);
  // Stops, then waits for the connections still being served: a handler
  // that blocks delays the destruction, so never destroy it from a handler.
  ~UnixSocketServer() override;
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // Binds and listens. invalidPath for an unusable path or a file in the way
  // that is not a socket of ours; alreadyListening when a live server holds
  // the path; system for a failed call (including a lock file held by another
  // process: EWOULDBLOCK). Returns at once when already listening.
  Result<void, UnixSocketError> start(MessageHandler onMessage) override;
  // True only while this instance serves its own socket file: listening,
  // the file at the path is still the one it bound, and the accept loop runs.
  bool isHealthy() const override;
  // Stops listening and removes the socket file only if it is still the one
  // this instance bound. Connections already read finish on their own.
  void stop() override;

  const std::string& socketPath() const { return socketPath_; }

  // Connects, writes `message` and a newline, and closes.
  // messageTooLarge (no connection made) above kMaxMessageBytes; invalidPath
  // for an unusable path; system(EINVAL) for an empty message or one holding
  // a newline, which would arrive as nothing or as a different line; system
  // when connecting or writing fails or takes longer than 10 s.
  [[nodiscard]] static Result<void, UnixSocketError> send(std::string_view message, const std::string& socketPath);
  // As send(), then waits up to `responseTimeoutSeconds` (total; a value that
  // is not positive waits for nothing) for one reply line. None when the
  // server closed without a reply, the time passed, or the reply was empty or
  // too long.
  [[nodiscard]] static Result<std::optional<std::string>, UnixSocketError> exchange(
      std::string_view message, const std::string& socketPath, double responseTimeoutSeconds);

 private:
  struct Impl;
  std::string socketPath_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::intake
