#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_bridge/codex_desktop_ipc_error.h"
#include "desktop_bridge/codex_desktop_ipc_frame_decoder.h"
#include "platform/result.h"
#include "state/codex_desktop_question.h"

namespace velmoran::desktop_bridge {

// One connection to the Codex desktop application's IPC socket, as one more
// client beside the desktop application itself. It checks the socket and the
// peer (both must belong to our user), performs the handshake, matches each
// response to its waiting request, answers discovery probes, and hands every
// broadcast to its owner.
//
// Shared (std::shared_ptr) by the connector, its follow queue and a submit
// task; every operation may be called from any thread and blocks at most for
// its time-out. A reader thread, started by connect(), decodes incoming
// frames and runs both callbacks; the callbacks must not wait for a response
// of the same client, since only that thread delivers responses. The reader
// keeps the client alive until the connection ends; owners end it with
// stop(). Stopped is final: the connector makes a new client to reconnect.
class CodexDesktopIPCClient {
 public:
  using Timeout = std::chrono::milliseconds;
  // Every message is reduced to what the bridge reads (CodexDesktopIPCCodec::parseBody).
  using BroadcastHandler = std::function<void(const nlohmann::json& message)>;
  // A frame refused by the decoder; the connection goes on after it.
  using RefusalHandler = std::function<void(const CodexDesktopIPCFrameRefusal& refusal)>;

  static constexpr Timeout kHandshakeTimeout{5000};
  static constexpr Timeout kFollowingDiscoveryTimeout{3000};
  static constexpr Timeout kAnswerTimeout{5000};  // owner discovery and submit, each
  // The socket address holds at most 103 bytes and the terminating zero.
  static constexpr std::size_t kMaxSocketPathBytes = 103;

  // A ready client whose handshake succeeded. The socket file must be a
  // socket owned by our user, and so must the process listening on it (the
  // socket may sit in a shared temporary folder). The last component of the
  // path is not followed when it is a link.
  [[nodiscard]] static Result<std::shared_ptr<CodexDesktopIPCClient>, CodexDesktopIPCError> connect(
      const std::string& socketPath, Timeout timeout, std::int64_t maxFrameBytes, BroadcastHandler onBroadcast,
      RefusalHandler onRefusal);
  // The same for the socket file held open by `socketFile` (an O_PATH
  // descriptor, borrowed for the call): the connection reaches that very
  // file through /proc/self/fd, whatever is renamed over its path after it
  // was checked. `socketPath` names it in errors and the log.
  [[nodiscard]] static Result<std::shared_ptr<CodexDesktopIPCClient>, CodexDesktopIPCError> connect(
      int socketFile, const std::string& socketPath, Timeout timeout, std::int64_t maxFrameBytes,
      BroadcastHandler onBroadcast, RefusalHandler onRefusal);

  ~CodexDesktopIPCClient();
  CodexDesktopIPCClient(const CodexDesktopIPCClient&) = delete;
  CodexDesktopIPCClient& operator=(const CodexDesktopIPCClient&) = delete;

  // Whether the owner of `conversationID` accepts input from other clients;
  // false when no client owns it. OwnerUnsupported for any other reply.
  [[nodiscard]] Result<bool, CodexDesktopIPCError> supportsFollowing(const std::string& conversationID,
                                                                     Timeout timeout = kFollowingDiscoveryTimeout);

  // Announces that this client follows (or stops following) a conversation,
  // to one client when `targetClientID` is given. Does not wait for a reply.
  [[nodiscard]] Result<void, CodexDesktopIPCError> setFollowing(const std::string& conversationID, bool following,
                                                                const std::optional<std::string>& targetClientID = {});

  // Sends the user's answers to the client owning the conversation. A request
  // is attempted at most once per connection, whether that attempt succeeds
  // or not: a second call gives DuplicateSubmission. The key joins
  // conversation and request with ":" unescaped, so "a:b" with "c" and "a"
  // with "b:c" count as one request.
  [[nodiscard]] Result<void, CodexDesktopIPCError> submitUserInput(const state::CodexDesktopQuestionRequest& request,
                                                                   const state::CodexDesktopAnswers& answers,
                                                                   Timeout timeout = kAnswerTimeout);

  // Ends the connection and wakes every waiting request (they fail with
  // Disconnected). Idempotent; never blocks on the reader.
  void stop();

  // Blocks until the connection has ended and, unless called from a
  // callback, until the reader has made its last callback.
  void waitUntilClosed();

  std::optional<std::string> clientID() const;
  // Requests waiting for their response, for the log and tests.
  std::size_t pendingRequestCount() const;

 private:
  struct PendingResponse {
    bool done = false;                      // a response arrived, or the connection ended
    std::optional<nlohmann::json> message;  // the whole response frame
  };

  CodexDesktopIPCClient(std::string socketPath, int descriptor, std::int64_t maxFrameBytes,
                        BroadcastHandler onBroadcast, RefusalHandler onRefusal);

  [[nodiscard]] Result<nlohmann::json, CodexDesktopIPCError> sendRequest(
      const std::string& method, nlohmann::json params, Timeout timeout, std::optional<int> version,
      const std::optional<std::string>& targetClientID, bool initialize);
  [[nodiscard]] Result<void, CodexDesktopIPCError> writeMessage(const nlohmann::json& message);
  [[nodiscard]] Result<nlohmann::json, CodexDesktopIPCError> discoverOwner(const std::string& conversationID,
                                                                           Timeout timeout);
  void readLoop();
  void handle(nlohmann::json message);

  const std::string socketPath_;
  // Open for the client's whole life, closed only by the destructor: stop()
  // shuts the socket down instead, so no read or write in flight can reach
  // another file that reuses the number.
  const int descriptor_;
  const BroadcastHandler onBroadcast_;
  const RefusalHandler onRefusal_;
  std::thread reader_;  // touched only by connect() and the destructor

  mutable std::mutex mu_;  // guards everything below
  bool stopped_ = false;
  bool readerDone_ = false;
  std::thread::id readerID_;  // set by the reader as it starts
  std::optional<std::string> clientID_;
  CodexDesktopIPCFrameDecoder decoder_;
  std::map<std::string, std::shared_ptr<PendingResponse>> pendingResponses_;
  std::set<std::string> attemptedRequestIDs_;
  std::condition_variable responded_;  // a waiter became done
  std::condition_variable closed_;     // stopped, or the reader ended

  std::mutex writeMu_;  // held while one whole frame is written
};

}  // namespace velmoran::desktop_bridge
