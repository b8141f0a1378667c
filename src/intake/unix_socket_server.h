#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "intake/receiver_server.h"
#include "intake/unix_socket_error.h"
#include "platform/result.h"

namespace velmoran::intake {

// The event socket between the hook helper and the application: a Unix
// stream socket carrying one newline-terminated line per connection and at
// most one reply line, each 1 to kMaxSocketMessageBytes bytes.
// UnixSocketClient is the other end.
//
// Server side: one instance per socket path, owned by the application and
// started and stopped from one thread (the supervisor's). One thread of its
// own runs an epoll loop: it accepts, reads each line as it arrives, and
// calls the handler right there, so a handler for an ordinary line must
// return quickly and never wait (post the work elsewhere). A line for which
// the BlockingLineTest given at construction answers true (the Codex
// permission exchange, which waits for the user) is handed with its
// connection to a worker thread of its own instead; at most
// Limits::maxHeldExchanges such lines are held at once, and one beyond
// them is closed without a reply (the helper takes that as no response).
// Ordinary lines never wait behind held ones. Only connections from our own
// user are read. The socket file is 0600 in a 0700 folder; a ".lock" file
// beside it serialises creating and removing it between processes. A failed
// start leaves the server stopped and every file that is not ours in place.
class UnixSocketServer final : public ReceiverServer {
 public:
  using MessageHandler = ReceiverServer::MessageHandler;
  // True when the handler may block on this request line. Called on the
  // server's thread before the handler, so it must be quick and never block;
  // one that throws counts as true.
  using BlockingLineTest = std::function<bool(std::string_view line)>;

  struct Limits {
    // How long a peer may take to send its whole line, and to take our
    // reply; a silent peer must not hold a slot for ever.
    double readTimeoutSeconds = 5.0;
    // Connections read or answered at once; more wait in the listen backlog.
    int maxConcurrentConnections = 64;
    // Lines whose handler may block, served at once; held apart from the
    // connections above.
    int maxHeldExchanges = 16;
  };

  // Touches nothing on disk. Without a BlockingLineTest every line is
  // ordinary.
  explicit UnixSocketServer(std::string socketPath);
  UnixSocketServer(std::string socketPath, Limits limits, BlockingLineTest mayBlock = {});
  // Stops, then waits for the connections still being served: a handler
  // that blocks delays the destruction, so never destroy it (nor stop it)
  // from a handler.
  ~UnixSocketServer() override;
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // Binds and listens. InvalidPath for an unusable path or a file in the way
  // that is not a socket of ours; AlreadyListening when a live server holds
  // the path; System for a failed call (including a lock file held by another
  // process: EWOULDBLOCK). Returns at once when already listening.
  Result<void, UnixSocketError> start(MessageHandler onMessage) override;
  // True only while this instance serves its own socket file: listening,
  // the file at the path is still the one it bound, and its loop still
  // accepts (a listener that reported an error or a hang-up does not).
  bool isHealthy() const override;
  // An orderly stop: removes the socket file (only if it is still the one
  // this instance bound), so a new helper finds no application; refuses
  // connections that found the file just before; accepts every connection
  // already queued (after the ordinary handler call in progress, if any);
  // then closes the listening socket and returns. What was accepted is
  // still served, on the server's threads, after stop returns; the
  // destructor waits for it.
  void stop() override;

  const std::string& socketPath() const { return socketPath_; }

 private:
  struct Impl;
  std::string socketPath_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::intake
