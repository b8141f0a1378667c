#pragma once

#include <sys/types.h>

#include <atomic>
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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_bridge/codex_desktop_ipc_client.h"
#include "desktop_bridge/codex_desktop_ipc_error.h"
#include "desktop_bridge/codex_desktop_ipc_stream_projection.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/serial_executor.h"
#include "platform/unique_fd.h"
#include "state/codex_desktop_question.h"

namespace velmoran::desktop_bridge {

// Keeps the application connected to the Codex desktop application while the
// bridge is on: finds its IPC socket, reconnects with a growing delay (1, 2,
// 4 … 60 s), follows the conversations it is told to, keeps one stream
// projection per followed conversation, delivers each open question once,
// reports how a delivered question closed (confirmed when our answer was
// submitted, expired otherwise) and submits the user's answers.
//
// One per application. start/stop/updateFollowTargets may be called from any
// thread but the follow queue; stop() blocks for at most kStopDeadline and
// so must not run on the GUI thread. submit() blocks up to the client's
// time-outs and belongs on a worker. The callbacks come from the connector's
// own threads (the connection loop, the follow queue, a connection's reader),
// never while its lock is held. The destructor stops the connector and joins
// its loops.
//
// Every start begins a new generation: a loop, a connection or a broadcast
// of an older one changes nothing and reports nothing, so stop() followed at
// once by start() never leaves two loops at work.
class CodexDesktopIPCConnector {
 public:
  struct Callbacks {
    std::function<void(const std::string& text)> onStatus;
    std::function<void(const state::CodexDesktopQuestionRequest&)> onQuestion;
    // A delivered question closed after this application submitted its answer.
    std::function<void(const std::string& conversationID, const state::CodexDesktopQuestionRequest&)> onConfirmation;
    // A delivered question closed without an answer from here, or its
    // conversation left the follow targets.
    std::function<void(const std::string& conversationID, const state::CodexDesktopQuestionRequest&)> onExpiration;
    // A frame was refused (its description is also reported as the status);
    // the questions it carried are not seen.
    std::function<void(const CodexDesktopIPCFrameRefusal&)> onFrameRefused;
  };

  static constexpr std::size_t kMaxFollowedConversations = 20;
  // Open questions held at once. A question event names its conversation
  // itself, followed or not, so a same-user program could otherwise grow
  // this without end; past it a new question is left to Codex Desktop,
  // where it stays answerable. The island shows as many.
  static constexpr std::size_t kMaxOpenRequests = 200;
  static constexpr std::size_t kMaxConversationIDBytes = 160;
  // The socket address holds fewer bytes than this.
  static constexpr std::size_t kSocketPathLimit = 104;
  static constexpr std::chrono::seconds kFirstReconnectDelay{1};
  static constexpr std::chrono::seconds kMaxReconnectDelay{60};
  // Asking a conversation's owner again waits this long, except on a new connection.
  static constexpr std::chrono::seconds kOwnerDiscoveryInterval{30};
  // Unfollowing and closing in stop() together take at most this long.
  static constexpr std::chrono::milliseconds kStopDeadline{1000};

  // The clock measures the reconnection delay and the owner-discovery
  // interval; borrowed for the connector's life.
  explicit CodexDesktopIPCConnector(const Clock& clock = SystemClock::shared());
  ~CodexDesktopIPCConnector();
  CodexDesktopIPCConnector(const CodexDesktopIPCConnector&) = delete;
  CodexDesktopIPCConnector& operator=(const CodexDesktopIPCConnector&) = delete;

  // Starts the connection loop and returns at once. While running, a second
  // start changes nothing (callbacks and targets stay).
  void start(std::string home, std::int64_t maxFrameBytes, const std::vector<std::string>& followConversationIDs,
             Callbacks callbacks);
  // Unfollows every followed conversation, closes the connection and
  // forgets every question; reports "已断开". Blocks at most kStopDeadline.
  void stop();
  // Replaces the conversations to follow; returns at once. Delivered
  // questions of a conversation that leaves the list are reported expired.
  void updateFollowTargets(const std::vector<std::string>& conversationIDs);
  // Sends the answers of a delivered question through the current
  // connection; each request is submitted at most once until it fails.
  [[nodiscard]] Result<void, CodexDesktopIPCError> submit(const state::CodexDesktopQuestionRequest& request,
                                                          const state::CodexDesktopAnswers& answers);

  // The desktop application's socket: the first socket of `uid` among the
  // candidates under the home, the shared temporary folder and the user's
  // temporary directory (symbolic links resolved). In a folder of our own,
  // a candidate that is not a socket, or not owned by `uid`, ends the search;
  // in a folder others can write to (or that another user owns) it is passed
  // over. Below a world-writable folder (/tmp) a candidate is also passed
  // over when the way to it, link targets included, enters a folder or
  // follows a link owned by neither `uid` nor root. When nothing is found, the first thing passed
  // over is the error, else SocketMissing. The application passes its
  // effective uid; tests pass another to stand for the user.
  [[nodiscard]] static Result<std::string, CodexDesktopIPCError> socketPath(
      const std::string& home, const std::string& temporaryDirectory, uid_t uid,
      const std::string& sharedTemporaryDirectory = "/tmp");
  // The socket socketPath() finds, held open where the search judged it.
  // Connecting through `file` reaches that socket even when someone who may
  // write in its folder renames another one over its path meanwhile.
  struct SocketFile {
    UniqueFd file;  // O_PATH
    std::string path;
  };
  [[nodiscard]] static Result<SocketFile, CodexDesktopIPCError> findSocket(
      const std::string& home, const std::string& temporaryDirectory, uid_t uid,
      const std::string& sharedTemporaryDirectory = "/tmp");
  // $TMPDIR when it is an absolute path, else "/tmp".
  static std::string userTemporaryDirectory();
  // The first 20 distinct identifiers of 1 to 160 bytes without control or
  // format characters, in order; identifiers are not trimmed.
  static std::vector<std::string> boundedConversationIDs(const std::vector<std::string>& conversationIDs);

  // For the log and tests.
  bool isRunning() const;
  std::vector<std::string> followTargets() const;
  std::set<std::string> followedConversationIDs() const;
  std::size_t activeRequestCount() const;
  // When the waiting loop tries next; none while it is not waiting.
  std::optional<std::chrono::steady_clock::time_point> nextAttemptAt() const;

 private:
  // Conversation and request; a pair, so identifiers containing ":" never
  // make two requests one.
  using RequestKey = std::pair<std::string, std::string>;
  using ClientPtr = std::shared_ptr<CodexDesktopIPCClient>;

  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void connectionLoop(std::uint64_t generation, const std::string& home, std::int64_t maxFrameBytes);
  // Waits on the clock until `deadline`; false when the generation ended.
  bool waitUntil(std::uint64_t generation, std::chrono::steady_clock::time_point deadline);
  void reconcileFollowing(const ClientPtr& client, std::uint64_t generation, bool forceDiscovery);
  void handleBroadcast(std::uint64_t generation, const nlohmann::json& message);
  void apply(std::uint64_t generation, const std::string& conversationID, CodexDesktopIPCStreamProjection projection);
  void rememberAndDeliver(std::uint64_t generation, const state::CodexDesktopQuestionRequest& request);
  void report(std::uint64_t generation, const std::string& text);
  void refused(std::uint64_t generation, const CodexDesktopIPCFrameRefusal& refusal);
  bool isCurrent(std::uint64_t generation) const;  // mu_ held
  void joinFinishedLoops(bool all);

  const Clock& clock_;

  mutable std::mutex mu_;  // guards everything below up to loops_
  std::condition_variable wake_;  // stop or a new generation
  bool stopped_ = true;
  std::uint64_t generation_ = 0;
  Callbacks callbacks_;
  ClientPtr currentClient_;
  std::vector<std::string> desiredFollowConversationIDs_;
  std::set<std::string> followingConversationIDs_;
  std::map<std::string, CodexDesktopIPCStreamProjection> streamProjections_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastOwnerDiscoveryAt_;
  std::set<RequestKey> seenRequests_;
  std::map<RequestKey, state::CodexDesktopQuestionRequest> activeRequests_;
  bool overBound_ = false;  // a question past kMaxOpenRequests was left out and reported
  std::map<RequestKey, state::CodexDesktopQuestionRequest> submittedRequests_;
  std::optional<std::chrono::steady_clock::time_point> nextAttemptAt_;

  std::mutex loopsMu_;  // guards loops_
  std::vector<Loop> loops_;

  // Last, so it finishes its queued work while everything above still exists.
  SerialExecutor followQueue_{"velmoran.codex-desktop-ipc.follow"};
};

}  // namespace velmoran::desktop_bridge
