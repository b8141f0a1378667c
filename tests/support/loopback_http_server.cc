/*
 * One thread accepts connections and handles them one after another: it reads a request, passes it
 * to the answer function and sends back the reply. The socket listens before that thread starts,
 * so the port is known once the constructor returns and early clients queue. Destruction sets the
 * stop flag, wakes the thread and joins it before closing the socket.
 */
#include "support/loopback_http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace velmoran::testing {

namespace {

std::string readRequest(int connection) {
  std::string request;
  std::size_t wanted = std::string::npos;
  char chunk[65536];
  // `wanted` stays npos until the blank line arrives, then becomes the size of the whole request.
  while (request.size() < wanted) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
    const auto headersEnd = request.find("\r\n\r\n");
    if (headersEnd == std::string::npos || wanted != std::string::npos) continue;
    std::string headers = request.substr(0, headersEnd);
    // Header names may come in any case; only this copy is lowered, so the request reaches the
    // answer function unchanged.
    for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto length = headers.find("content-length:");
    // Headers, the 4 bytes of the blank line, then the body: headersEnd 40 and a length of 5 give
    // 49. The 15 skips "content-length:" itself.
    wanted = headersEnd + 4 + (length == std::string::npos ? 0 : std::stoul(headers.substr(length + 15)));
  }
  return request;
}

}  // namespace

LoopbackListener listenOnLoopback() {
  LoopbackListener listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address still has port 0, which lets the kernel pick a free port; getsockname then reads
  // the choice back.
  if (listener.descriptor < 0 ||
      ::bind(listener.descriptor, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.descriptor, 8) != 0 ||
      ::getsockname(listener.descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener.descriptor >= 0) ::close(listener.descriptor);
    return {};
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

LoopbackHttpServer::LoopbackHttpServer(Answer answer) : answer_(std::move(answer)) {
  const LoopbackListener listener = listenOnLoopback();
  if (listener.descriptor < 0) return;
  listener_ = listener.descriptor;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Set before the shutdown, so the loop finds it when accept4 fails and ends. A request in
  // progress is finished first.
  stopping_ = true;
  // Wakes the accept() the thread waits in.
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string LoopbackHttpServer::ok(std::string_view contentType, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string_view LoopbackHttpServer::bodyOf(const std::string& request) {
  const auto start = request.find("\r\n\r\n");
  if (start == std::string::npos) return {};
  // A view into `request`, which must outlive it.
  return std::string_view(request).substr(start + 4);
}

void LoopbackHttpServer::serve() {
  while (!stopping_) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const timeval hangGuard{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &hangGuard, sizeof hangGuard);
    const std::string reply = answer_(readRequest(connection));
    for (std::string_view rest = reply; !rest.empty();) {
      // send may take only part of the reply, hence the loop; MSG_NOSIGNAL keeps a client that
      // hung up from killing the process with SIGPIPE.
      const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(connection);
  }
}

}  // namespace velmoran::testing
