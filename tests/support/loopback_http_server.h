#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace velmoran::testing {

// A listening socket on an ephemeral loopback port: its descriptor (close on
// exec) and port, or -1 and 0 when it could not listen.
struct LoopbackListener {
  int descriptor = -1;
  int port = 0;
};
LoopbackListener listenOnLoopback();

// A stand-in for a web service a peer calls, on a loopback port: each
// connection carries one request (its headers and a Content-Length body),
// answered with the whole response `answer` returns for it, then closed.
// `answer` runs on the server's own thread. A request that stalls is dropped
// after a read time-out, so a stuck client cannot hold the server.
class LoopbackHttpServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit LoopbackHttpServer(Answer answer);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // 0 when it could not listen.
  int port() const { return port_; }

  // A 200 response carrying `body` as `contentType`.
  static std::string ok(std::string_view contentType, std::string_view body);
  // The request's body; empty when it has none.
  static std::string_view bodyOf(const std::string& request);

 private:
  void serve();

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace velmoran::testing
