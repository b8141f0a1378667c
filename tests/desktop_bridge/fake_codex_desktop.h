#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_bridge/codex_desktop_ipc_codec.h"

// The Codex desktop application's side of the IPC socket, for tests: one
// connection driven by the test thread, and a whole desktop application that
// serves every connection by itself.
namespace velmoran::desktop_bridge::fake_codex_desktop {

using nlohmann::json;
using namespace std::chrono_literals;

// Only against a hang: a broken peer or client fails the test instead.
constexpr auto kHangGuard = 20s;

template <typename T>
T await(std::future<T>& future) {
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "hung";
    std::abort();
  }
  return future.get();
}

// Waits until `ready()` holds, whichever thread makes it so; fails the test
// after kHangGuard. It yields instead of sleeping, so it never waits longer
// than the condition takes.
template <typename Predicate>
bool eventually(Predicate ready) {
  const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "waited in vain";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

inline sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "too long for a socket address: " << path;
    return address;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A listening socket at `path`, its folders created first. A path too long
// for a socket address is reached through the folder's descriptor.
inline int listenAt(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(folder);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    const int descriptor = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int listener = listenAt("/proc/self/fd/" + std::to_string(descriptor) + "/" +
                                  std::filesystem::path(path).filename().string());
    ::close(descriptor);
    return listener;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(listener, 8), 0);
  return listener;
}

inline std::string lengthPrefixed(const std::string& body) {
  std::string frame;
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((body.size() >> shift) & 0xff));
  return frame + body;
}

// The desktop application's end of one connection: it reads the client's
// frames and writes replies and broadcasts. Reads and writes may run on two
// threads at once.
class PeerConnection {
 public:
  // With the guard, a read gives up (as an ended stream) after kHangGuard.
  explicit PeerConnection(int fd, bool hangGuard = true) : fd_(fd) {
    if (hangGuard) {
      const timeval guard{std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count(), 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    }
  }
  ~PeerConnection() { ::close(fd_); }
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The next frame's body as sent, byte for byte; empty once the stream ended.
  std::string readBody() {
    while (bodies_.empty()) {
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return {};
      raw_.append(buffer, static_cast<std::size_t>(n));
      while (raw_.size() >= 4) {
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(raw_[i])) << (8 * i);
        if (raw_.size() < 4 + length) break;
        bodies_.push_back(raw_.substr(4, length));
        raw_.erase(0, 4 + length);
      }
    }
    std::string body = bodies_.front();
    bodies_.erase(bodies_.begin());
    return body;
  }
  json readFrame() {
    const std::string body = readBody();
    return body.empty() ? json() : json::parse(body);
  }
  // True when the client closed its end.
  bool readsEnd() {
    char byte;
    return ::read(fd_, &byte, 1) == 0;
  }

  void sendRaw(std::string_view bytes) {
    std::lock_guard lock(writeMu_);
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client may have closed already
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(const json& message) { sendRaw(CodexDesktopIPCCodec::encodeFrame(message).value()); }
  void reply(const json& request, json fields) {
    fields["type"] = "response";
    fields["requestId"] = request["requestId"];
    send(fields);
  }
  void succeed(const json& request, json result, json extra = json::object()) {
    extra["resultType"] = "success";
    extra["result"] = std::move(result);
    reply(request, std::move(extra));
  }
  // Ends the connection at once, as a crash of the desktop application would.
  void reset() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string raw_;
  std::vector<std::string> bodies_;
  std::mutex writeMu_;  // one whole frame at a time
};

// A stream broadcast of a conversation's pending requests: a snapshot whose
// open questions are `open` and whose completed ones are `completed`.
inline json questionEntry(const std::string& requestID, bool completed = false) {
  const json question = {{"id", "q1"},
                         {"header", "方案"},
                         {"question", "用哪个方案？"},
                         {"options", json::array({{{"label", "A"}}, {{"label", "B"}}})}};
  return {{"id", requestID},
          {"completed", completed},
          {"method", "item/tool/requestUserInput"},
          {"params", {{"questions", json::array({question})}}}};
}

inline json snapshot(const std::string& conversation, std::int64_t revision, const std::vector<std::string>& open,
                     const std::vector<std::string>& completed = {}, int version = 11) {
  json requests = json::array();
  for (const auto& id : open) requests.push_back(questionEntry(id));
  for (const auto& id : completed) requests.push_back(questionEntry(id, true));
  return {{"type", "broadcast"},
          {"method", "thread-stream-state-changed"},
          {"version", version},
          {"sourceClientId", "desktop"},
          {"params",
           {{"conversationId", conversation},
            {"change",
             {{"type", "snapshot"},
              {"revision", revision},
              {"conversationState", {{"id", conversation}, {"requests", std::move(requests)}}}}}}}};
}

// The text of each item of longConversation().
inline const std::string kItemText = "下一步先读配置文件，然后运行测试，确认无误。";

// The snapshot of `conversation` at revision 7 with one open question "r1",
// and `items` items of a long conversation beside it, as the desktop
// application keeps them: each an object of eight values. 40,000 such items
// make 7 MB of 320 K values.
inline json longConversation(const std::string& conversation, std::size_t items,
                             const std::string& textOfEach = kItemText) {
  json state = {{"id", conversation}, {"requests", json::array({questionEntry("r1")})}};
  json& turns = state["turns"] = json::array();
  for (std::size_t i = 0; i < items; ++i) {
    turns.push_back({{"id", "item-" + std::to_string(i)},
                     {"type", i % 2 == 0 ? "userMessage" : "agentMessage"},
                     {"text", textOfEach},
                     {"createdAt", 1'740'816'930 + static_cast<std::int64_t>(i)},
                     {"tokens", {{"input", 1200 + i}, {"output", 80}}}});
  }
  json message = snapshot(conversation, 7, {});
  message["params"]["change"]["conversationState"] = std::move(state);
  return message;
}

// The desktop application: accepts every connection on its socket, gives
// each client the identifier "follower-N", answers owner discovery from its
// table of conversations and accepts submitted answers, and records every
// frame a client sends. Every member may be called from any thread.
class FakeCodexDesktop {
 public:
  explicit FakeCodexDesktop(std::string path) : path_(std::move(path)), listener_(listenAt(path_)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeCodexDesktop() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    std::vector<std::shared_ptr<PeerConnection>> open;
    {
      std::lock_guard lock(mu_);
      open = connections_;
    }
    for (auto& connection : open) connection->reset();
    for (auto& reader : readers_) reader.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  FakeCodexDesktop(const FakeCodexDesktop&) = delete;
  FakeCodexDesktop& operator=(const FakeCodexDesktop&) = delete;

  const std::string& path() const { return path_; }

  // A conversation the application owns, accepting input from followers or
  // not; others get "no-client-found".
  void own(const std::string& conversation, bool acceptsInput = true) {
    std::lock_guard lock(mu_);
    conversations_[conversation] = acceptsInput;
  }
  // False: owner discovery requests go unanswered.
  void answerDiscovery(bool answer) {
    std::lock_guard lock(mu_);
    answersDiscovery_ = answer;
  }
  // Bytes written to a client each time it starts following
  // `conversation`, as the desktop application sends its snapshot then.
  void sendOnFollowing(const std::string& conversation, std::string bytes) {
    std::lock_guard lock(mu_);
    onFollowing_[conversation] = std::move(bytes);
  }
  // The result of a submitted answer; {"ok": true} by default.
  void submitResult(json result) {
    std::lock_guard lock(mu_);
    submitResult_ = std::move(result);
  }

  // Sends a broadcast on the newest connection.
  void broadcast(const json& message) {
    std::shared_ptr<PeerConnection> connection;
    {
      std::lock_guard lock(mu_);
      if (connections_.empty()) return;
      connection = connections_.back();
    }
    connection->send(message);
  }
  void sendRawOnNewest(std::string_view bytes) {
    std::shared_ptr<PeerConnection> connection;
    {
      std::lock_guard lock(mu_);
      if (connections_.empty()) return;
      connection = connections_.back();
    }
    connection->sendRaw(bytes);
  }
  // Ends every open connection mid-stream.
  void resetConnections() {
    std::lock_guard lock(mu_);
    for (auto& connection : connections_) connection->reset();
  }

  std::size_t connectionCount() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::size_t closedCount() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Every frame the clients sent, in arrival order.
  std::vector<json> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<json> framesOf(const std::string& method) const {
    std::vector<json> matching;
    for (auto& frame : frames()) {
      if (frame.value("method", "") == method) matching.push_back(frame);
    }
    return matching;
  }
  // The following announcements, as "+conversation" and "-conversation".
  std::vector<std::string> followingChanges() const {
    std::vector<std::string> changes;
    for (const auto& frame : framesOf("thread-stream-following-changed")) {
      changes.push_back((frame["params"]["following"].get<bool>() ? "+" : "-") +
                        frame["params"]["conversationId"].get<std::string>());
    }
    return changes;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // shut down
      }
      auto connection = std::make_shared<PeerConnection>(fd, /*hangGuard=*/false);
      {
        std::lock_guard lock(mu_);
        connections_.push_back(connection);
        ++accepted_;
        readers_.emplace_back([this, connection, number = accepted_] { serve(*connection, number); });
      }
    }
  }

  void serve(PeerConnection& connection, std::size_t number) {
    for (;;) {
      const std::string body = connection.readBody();
      if (body.empty()) break;
      const json frame = json::parse(body);
      {
        std::lock_guard lock(mu_);
        frames_.push_back(frame);
      }
      const std::string method = frame.value("method", "");
      if (method == "thread-stream-following-changed" && frame["params"].value("following", false)) {
        std::optional<std::string> snapshot;
        {
          std::lock_guard lock(mu_);
          const auto it = onFollowing_.find(frame["params"].value("conversationId", ""));
          if (it != onFollowing_.end()) snapshot = it->second;
        }
        if (snapshot) connection.sendRaw(*snapshot);
      }
      if (frame.value("type", "") != "request") continue;
      if (method == "initialize") {
        connection.succeed(frame, {{"clientId", "follower-" + std::to_string(number)}});
      } else if (method == "thread-owner-discovery") {
        std::optional<bool> owned;
        bool answers = false;
        {
          std::lock_guard lock(mu_);
          answers = answersDiscovery_;
          const auto it = conversations_.find(frame["params"].value("conversationId", ""));
          if (it != conversations_.end()) owned = it->second;
        }
        if (!answers) continue;
        if (!owned) {
          connection.reply(frame, {{"resultType", "error"}, {"error", "no-client-found"}});
        } else {
          connection.succeed(frame, {{"supportsUntrustedAppInput", *owned}},
                             {{"handledByClientId", "desktop"}});
        }
      } else if (method == "thread-follower-submit-user-input") {
        json result;
        {
          std::lock_guard lock(mu_);
          result = submitResult_;
        }
        connection.succeed(frame, result);
      }
    }
    {
      std::lock_guard lock(mu_);
      ++closed_;
    }
  }

  const std::string path_;
  const int listener_;
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<PeerConnection>> connections_;
  std::vector<std::thread> readers_;
  std::map<std::string, bool> conversations_;  // owned: accepts input
  std::map<std::string, std::string> onFollowing_;
  bool answersDiscovery_ = true;
  json submitResult_ = {{"ok", true}};
  std::vector<json> frames_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
};

}  // namespace velmoran::desktop_bridge::fake_codex_desktop
