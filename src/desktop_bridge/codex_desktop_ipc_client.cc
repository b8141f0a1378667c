/*
 * Connects to a Unix socket, proves that both the socket file and the listening process belong to
 * our user, then exchanges framed JSON messages over it. A caller's thread registers a waiter
 * under a fresh identifier, writes its frame and sleeps; the reader thread decodes whatever
 * arrives, fills the matching waiter or runs a callback. The `initialize` exchange must come
 * first, because the identifier it yields is required by every later request and broadcast. `mu_`
 * guards the shared state and is never held during a write, since a failed write calls stop(),
 * which locks it.
 */
#include "desktop_bridge/codex_desktop_ipc_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "desktop_bridge/codex_desktop_ipc_codec.h"
#include "desktop_bridge/codex_desktop_ipc_fields.h"
#include "desktop_bridge/codex_desktop_ipc_projector.h"
#include "intake/unix_socket_io.h"
#include "platform/random_uuid.h"
#include "platform/unique_fd.h"

namespace velmoran::desktop_bridge {

namespace {

using nlohmann::json;
using Code = CodexDesktopIPCError::Code;
using Fields = CodexDesktopIPCFields;
using Part = Fields::Part;
using ResultKey = Fields::Key<Part::Result>;
// Bounds every blocking read and write; a read time-out only loops again.
constexpr timeval kSocketTimeout{1, 0};
// Goes out as "version" with discovery, following and submit messages; the `initialize` request
// carries no version.
constexpr int kProtocolVersion = 1;

// Shortens the refusals below, where the detail is often empty.
CodexDesktopIPCError error(Code code, std::string detail = {}) { return CodexDesktopIPCError(code, std::move(detail)); }

// False for an absent member and for one of another type. The type test must come before
// `get_ref`, which throws on a mismatch.
template <Part P>
bool isString(const json& object, Fields::Key<P> key, std::string_view text) {
  const json* value = Fields::member<P>(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Only a JSON boolean counts: 1 or "true" reads as false, so a capability is never inferred from a
// loosely typed reply.
bool isTrue(const json& result, ResultKey key) {
  const json* value = Fields::member<Part::Result>(result, key);
  return value && value->is_boolean() && value->get<bool>();
}

// "result" when the reply is a success carrying an object result.
const json* successResult(const json& reply) {
  // An error reply, or a success whose result is absent or not an object, gives null. The pointer
  // leads into `reply`, so callers keep the reply in a local for as long as they use it.
  if (!isString<Part::Envelope>(reply, "resultType", "success")) return nullptr;
  const json* result = Fields::member<Part::Envelope>(reply, "result");
  return result && result->is_object() ? result : nullptr;
}

}  // namespace

Result<std::shared_ptr<CodexDesktopIPCClient>, CodexDesktopIPCError> CodexDesktopIPCClient::connect(
    const std::string& socketPath, Timeout timeout, std::int64_t maxFrameBytes, BroadcastHandler onBroadcast,
    RefusalHandler onRefusal) {
  // The address built later holds a short /proc name instead of this path, so nothing further on
  // would notice the length: 103 bytes pass, 104 are refused. The overload taking a descriptor has
  // no such limit.
  if (socketPath.size() > kMaxSocketPathBytes) return Err(error(Code::SocketPathTooLong));
  // A zero byte would cut the path short: what is checked would not be what is connected.
  if (socketPath.find('\0') != std::string::npos) return Err(error(Code::SocketMissing, "zero byte in the path"));
  // O_PATH is needed because a socket file cannot be opened for reading or writing. Together with
  // O_NOFOLLOW it opens a link itself instead of failing, so a link gets past this line and is
  // turned down as InvalidSocket by the type check in the other overload.
  const UniqueFd socketFile(::open(socketPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!socketFile.valid()) return Err(error(Code::SocketMissing, std::strerror(errno)));
  // `socketFile` closes only after this call has returned; until then its number must stay valid,
  // because the connection is made through it.
  return connect(socketFile.get(), socketPath, timeout, maxFrameBytes, std::move(onBroadcast), std::move(onRefusal));
}

Result<std::shared_ptr<CodexDesktopIPCClient>, CodexDesktopIPCError> CodexDesktopIPCClient::connect(
    int socketFile, const std::string& socketPath, Timeout timeout, std::int64_t maxFrameBytes,
    BroadcastHandler onBroadcast, RefusalHandler onRefusal) {
  struct stat st {};
  // Asks the open descriptor, not the path, so type and owner are those of the file that is
  // connected to below.
  if (::fstat(socketFile, &st) != 0) return Err(error(Code::SocketMissing, std::strerror(errno)));
  if (!S_ISSOCK(st.st_mode)) return Err(error(Code::InvalidSocket));
  if (st.st_uid != ::geteuid()) return Err(error(Code::SocketOwnerMismatch, "socket file of uid " + std::to_string(st.st_uid)));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Err(CodexDesktopIPCError::connectionFailed(errno, "socket"));
  // Set before connect: on Linux the send time-out also bounds the wait for
  // a full listen backlog.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0) {
    return Err(CodexDesktopIPCError::connectionFailed(errno, "setsockopt"));
  }
  // The descriptor's entry under /proc leads to the inode itself, never
  // through the names on the way: a folder others can write to may have the
  // name point elsewhere by now.
  const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(socketFile);
  // Zero-initialised, which supplies the terminating zero that the copy below leaves out.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, viaDescriptor.data(), viaDescriptor.size());
  // Counts the family field, the name and its terminating zero. For descriptor 7 the name is
  // "/proc/self/fd/7", 15 bytes, so on Linux the length is 2 + 15 + 1 = 18.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + viaDescriptor.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return Err(CodexDesktopIPCError::connectionFailed(errno, "connect " + socketPath));
  }
  // The file's owner says little once the folder is shared: the process
  // listening must be ours too, or it could read our answers and forge questions.
  if (const auto peer = intake::peerUserId(fd.get()); peer != ::geteuid()) {
    // An empty `peer` compares unequal to any uid, so a listener whose credentials cannot be read
    // is refused as well.
    return Err(error(Code::SocketOwnerMismatch, peer ? "listener of uid " + std::to_string(*peer) : "no peer credentials"));
  }

  // From `release()` on, the client owns the descriptor and its destructor closes it.
  std::shared_ptr<CodexDesktopIPCClient> client(new CodexDesktopIPCClient(
      socketPath, fd.release(), maxFrameBytes, std::move(onBroadcast), std::move(onRefusal)));
  // Has to run before the handshake, because only the reader can deliver the `initialize` reply.
  // Callbacks may therefore run before connect() has returned the client to its caller.
  client->reader_ = std::thread([self = client] { self->readLoop(); });

  auto reply = client->sendRequest("initialize", {{"clientType", "velmoran"}}, timeout, std::nullopt, std::nullopt,
                                   /*initialize=*/true);
  // Null covers both a request that failed and a reply that is no usable success; the return below
  // tells them apart again.
  const json* result = reply.ok() ? successResult(reply.value()) : nullptr;
  const auto id = result ? Fields::stringMember<Part::Result>(*result, "clientId") : std::nullopt;
  if (!id || id->empty()) {
    // No callback may follow a failed connect: its caller has no client to wait on.
    client->stop();
    client->waitUntilClosed();
    // A time-out or lost connection keeps its own error code; HandshakeFailed means that a reply
    // came but held no non-empty "clientId".
    return Err(reply.ok() ? error(Code::HandshakeFailed, "unusable initialize reply") : reply.error());
  }
  {
    // Until this is set, sendRequest refuses everything but `initialize`, and setFollowing and
    // submitUserInput report Disconnected.
    std::lock_guard lock(client->mu_);
    client->clientID_ = *id;
  }
  return client;
}

// Starts no thread: the reader needs a shared_ptr to the client, which exists only once
// construction is over.
CodexDesktopIPCClient::CodexDesktopIPCClient(std::string socketPath, int descriptor, std::int64_t maxFrameBytes,
                                             BroadcastHandler onBroadcast, RefusalHandler onRefusal)
    : socketPath_(std::move(socketPath)),
      descriptor_(descriptor),
      onBroadcast_(std::move(onBroadcast)),
      onRefusal_(std::move(onRefusal)),
      decoder_(maxFrameBytes) {}

CodexDesktopIPCClient::~CodexDesktopIPCClient() {
  stop();
  // The reader holds the client until its last step, so the last owner is
  // either the reader itself or a thread that finds it about to return.
  if (reader_.joinable()) {
    // A thread cannot join itself, and destroying a `std::thread` that is still joinable
    // terminates the program, so the reader detaches when it drops the last reference.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  ::close(descriptor_);
}

// Empty until the handshake has succeeded; the identifier is kept after stop().
std::optional<std::string> CodexDesktopIPCClient::clientID() const {
  std::lock_guard lock(mu_);
  return clientID_;
}

std::size_t CodexDesktopIPCClient::pendingRequestCount() const {
  std::lock_guard lock(mu_);
  return pendingResponses_.size();
}

// Callers must not hold `mu_`, since the failure path goes through stop().
Result<void, CodexDesktopIPCError> CodexDesktopIPCClient::writeMessage(const json& message) {
  // An encoding error is returned before a byte is sent, so the connection remains usable.
  auto frame = CodexDesktopIPCCodec::encodeFrame(message);
  if (!frame.ok()) return Err(frame.error());
  int failed = 0;
  {
    // A lock of its own keeps frames from mixing while a slow write leaves `mu_` free for the
    // reader and for stop().
    std::lock_guard lock(writeMu_);
    failed = writeAll(descriptor_, frame.value());
  }
  if (failed != 0) {
    // Part of the frame may have gone out, and the peer would then read the
    // next frame from its middle: the stream is of no further use.
    stop();
    return Err(CodexDesktopIPCError::connectionFailed(failed, "send to " + socketPath_));
  }
  return {};
}

// Returns the whole response frame, even one that reports an error; judging it is left to the
// caller. Must not be called on the reader thread, which would then wait for a response only it
// can deliver.
Result<json, CodexDesktopIPCError> CodexDesktopIPCClient::sendRequest(const std::string& method, json params,
                                                                      Timeout timeout, std::optional<int> version,
                                                                      const std::optional<std::string>& targetClientID,
                                                                      bool initialize) {
  const std::string requestID = randomUuid();
  const auto waiter = std::make_shared<PendingResponse>();
  std::optional<std::string> source;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that registers the waiter. Otherwise stop() could empty the map
    // in between, and the new waiter would sleep until its time-out.
    if (stopped_) return Err(error(Code::Disconnected));
    if (!initialize && !clientID_) return Err(error(Code::HandshakeFailed, "no client identifier"));
    // Registered before the write, because the response may arrive before writeMessage has
    // returned.
    pendingResponses_[requestID] = waiter;
    source = clientID_;
  }
  json envelope = {{"type", "request"}, {"requestId", requestID}, {"method", method}, {"params", std::move(params)}};
  if (version) envelope["version"] = *version;
  if (targetClientID) envelope["targetClientId"] = *targetClientID;
  if (source && !initialize) envelope["sourceClientId"] = *source;

  // Set before the write, so time spent sending counts: with 5000 ms and a write that takes 2000,
  // 3000 remain for the response.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto written = writeMessage(envelope); !written.ok()) {
    std::lock_guard lock(mu_);
    // After a failed send stop() has already emptied the map and this does nothing; after an
    // encoding error it removes the waiter.
    pendingResponses_.erase(requestID);
    return Err(written.error());
  }
  std::unique_lock lock(mu_);
  // All requests share this condition variable, so each wake-up tests the request's own waiter.
  // The test also runs before sleeping, which catches a response that came during the write.
  responded_.wait_until(lock, deadline, [&] { return waiter->done; });
  if (waiter->done) {
    // Done without a message is the mark stop() leaves on a waiter.
    if (waiter->message) return std::move(*waiter->message);
    return Err(error(Code::Disconnected));
  }
  // A response arriving after this finds no entry and is dropped; the connection itself goes on.
  pendingResponses_.erase(requestID);
  return Err(error(Code::Timeout, method));
}

Result<json, CodexDesktopIPCError> CodexDesktopIPCClient::discoverOwner(const std::string& conversationID,
                                                                        Timeout timeout) {
  return sendRequest("thread-owner-discovery", {{"hostId", "local"}, {"conversationId", conversationID}}, timeout,
                     kProtocolVersion, std::nullopt, /*initialize=*/false);
}

Result<bool, CodexDesktopIPCError> CodexDesktopIPCClient::supportsFollowing(const std::string& conversationID,
                                                                           Timeout timeout) {
  auto reply = discoverOwner(conversationID, timeout);
  if (!reply.ok()) return Err(reply.error());
  const json& message = reply.value();
  // This one error is an answer, not a failure: nobody has the conversation open to follow. Other
  // error replies fall through to OwnerUnsupported.
  if (isString<Part::Envelope>(message, "resultType", "error") &&
      isString<Part::Envelope>(message, "error", "no-client-found")) {
    return false;
  }
  const json* result = successResult(message);
  // Any owner, even one without an identifier, settles the question here.
  if (!result || !Fields::stringMember<Part::Envelope>(message, "handledByClientId")) return Err(error(Code::OwnerUnsupported));
  // An owner that leaves the flag out counts as one that does not accept input, without an error.
  return isTrue(*result, "supportsUntrustedAppInput");
}

Result<void, CodexDesktopIPCError> CodexDesktopIPCClient::setFollowing(const std::string& conversationID,
                                                                      bool following,
                                                                      const std::optional<std::string>& targetClientID) {
  std::string source;
  {
    // Copies the identifier and lets go of `mu_` before writing, as writeMessage requires.
    std::lock_guard lock(mu_);
    if (stopped_ || !clientID_) return Err(error(Code::Disconnected));
    source = *clientID_;
  }
  json message = {{"type", "broadcast"},
                  {"method", "thread-stream-following-changed"},
                  {"sourceClientId", source},
                  {"params", {{"conversationId", conversationID}, {"hostId", "local"}, {"following", following}}},
                  {"version", kProtocolVersion}};
  if (targetClientID) message["targetClientIds"] = json::array({*targetClientID});
  return writeMessage(message);
}

Result<void, CodexDesktopIPCError> CodexDesktopIPCClient::submitUserInput(const state::CodexDesktopQuestionRequest& request,
                                                                         const state::CodexDesktopAnswers& answers,
                                                                         Timeout timeout) {
  // Built before the attempt is recorded, so an answer that does not fit the question does not use
  // up the request's single attempt.
  auto payload = CodexDesktopIPCProjector::response(request, answers);
  if (!payload) return Err(error(Code::InvalidAnswer));
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !clientID_) return Err(error(Code::Disconnected));
    // Recorded before anything is sent, so of two threads submitting the same request only one
    // goes on. The entry is not removed on failure: after a time-out the owner may already have
    // taken the answer.
    if (!attemptedRequestIDs_.insert(request.conversationID + ":" + request.requestID).second) {
      return Err(error(Code::DuplicateSubmission));
    }
  }
  // Asks for the owner again on every submit instead of relying on an earlier discovery. Each of
  // the two exchanges gets the full time-out, so the call can take twice `timeout`.
  auto discovered = discoverOwner(request.conversationID, timeout);
  if (!discovered.ok()) return Err(discovered.error());
  const json* result = successResult(discovered.value());
  const auto owner = Fields::stringMember<Part::Envelope>(discovered.value(), "handledByClientId");
  // Stricter than supportsFollowing: the submit is addressed to this owner, so its identifier must
  // be present and not empty.
  if (!result || !isTrue(*result, "supportsUntrustedAppInput") || !owner || owner->empty()) {
    return Err(error(Code::OwnerUnsupported));
  }
  auto submitted = sendRequest(
      "thread-follower-submit-user-input",
      {{"conversationId", request.conversationID}, {"requestId", request.requestID}, {"response", std::move(*payload)}},
      timeout, kProtocolVersion, owner, /*initialize=*/false);
  if (!submitted.ok()) return Err(submitted.error());
  const json* submitResult = successResult(submitted.value());
  // Any reply other than a success with "ok" true, error replies included, is reported as
  // RequestExpired.
  if (!submitResult || !isTrue(*submitResult, "ok")) return Err(error(Code::RequestExpired));
  return {};
}

void CodexDesktopIPCClient::stop() {
  std::map<std::string, std::shared_ptr<PendingResponse>> waiters;
  {
    std::lock_guard lock(mu_);
    // Only the first call does the work. A later one returns at once, even if the reader is still
    // running.
    if (stopped_) return;
    stopped_ = true;
    waiters.swap(pendingResponses_);
    // Done with no message makes sendRequest return Disconnected. Set under the lock, so a waiter
    // cannot miss it between its test and its sleep.
    for (auto& entry : waiters) entry.second->done = true;
  }
  // Wakes a blocked read or write at once; the descriptor itself stays ours
  // until the destructor.
  ::shutdown(descriptor_, SHUT_RDWR);
  responded_.notify_all();
  closed_.notify_all();
}

// Does not end the connection itself: without a stop() it blocks until the peer hangs up or the
// stream fails.
void CodexDesktopIPCClient::waitUntilClosed() {
  std::unique_lock lock(mu_);
  // On the reader, waiting for `readerDone_` would be waiting for itself, so there `stopped_`
  // alone is enough.
  const bool onReader = readerID_ == std::this_thread::get_id();
  closed_.wait(lock, [&] { return stopped_ && (readerDone_ || onReader); });
}

void CodexDesktopIPCClient::readLoop() {
  {
    std::lock_guard lock(mu_);
    // Stored by the reader itself because `reader_` may still be under assignment in connect()
    // when the first callback runs.
    readerID_ = std::this_thread::get_id();
  }
  std::array<char, CodexDesktopIPCFrameDecoder::kReadBytes> buffer;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
    }
    const ssize_t n = ::read(descriptor_, buffer.data(), buffer.size());
    // EAGAIN is the one-second receive time-out on an idle connection, not a failure; the loop
    // tests `stopped_` again and reads on.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero means the peer closed the connection or stop() shut the socket down.
    if (n <= 0) {
      stop();
      break;
    }
    std::vector<json> messages;
    std::vector<CodexDesktopIPCFrameRefusal> refusals;
    bool malformed = false;
    {
      std::lock_guard lock(mu_);
      // A read need not match frame borders: it may complete no frame, one or several, and the
      // decoder keeps the remainder for the next round.
      auto decoded = decoder_.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      refusals = decoder_.takeRefusals();
      if (decoded.ok()) {
        messages = std::move(decoded.value());
      } else {
        malformed = true;
      }
    }
    if (malformed) {
      stop();
      break;
    }
    // Both callbacks run without `mu_`, so they may call setFollowing() or stop(). Refusals from
    // one read are reported before its messages, whatever their order in the stream.
    for (const auto& refusal : refusals) {
      if (onRefusal_) onRefusal_(refusal);
    }
    // `stopped_` is not tested between messages, so broadcasts already decoded still reach the
    // callback after a stop().
    for (auto& message : messages) handle(std::move(message));
  }
  {
    std::lock_guard lock(mu_);
    // Set only after the last callback has returned, which is what lets waitUntilClosed promise
    // that none follows.
    readerDone_ = true;
  }
  closed_.notify_all();
}

// Runs on the reader thread. Messages without a string "type", or with one not listed here, are
// ignored.
void CodexDesktopIPCClient::handle(json message) {
  const auto type = Fields::stringMember<Part::Envelope>(message, "type");
  if (!type) return;
  if (*type == "response") {
    const auto requestID = Fields::stringMember<Part::Envelope>(message, "requestId");
    if (!requestID) return;
    {
      std::lock_guard lock(mu_);
      const auto it = pendingResponses_.find(*requestID);
      // Nobody waits (any more): a late or unknown response is dropped.
      if (it == pendingResponses_.end()) return;
      // Filled and removed under one lock, so a request that is timing out sees either the
      // complete response or none.
      it->second->message = std::move(message);
      it->second->done = true;
      pendingResponses_.erase(it);
    }
    // Wakes every sleeping request, since waking just one could pick a thread whose response has
    // not come.
    responded_.notify_all();
  } else if (*type == "broadcast") {
    if (onBroadcast_) onBroadcast_(message);
  } else if (*type == "client-discovery-request") {
    const auto requestID = Fields::stringMember<Part::Envelope>(message, "requestId");
    if (!requestID) return;
    {
      std::lock_guard lock(mu_);
      // Avoids a pointless write when the connection ended while this batch of messages was being
      // handled.
      if (stopped_) return;
    }
    // This client owns no conversation. A reply that cannot be written
    // changes nothing for this client, so its error is not handled.
    (void)writeMessage(
        {{"type", "client-discovery-response"}, {"requestId", *requestID}, {"response", {{"canHandle", false}}}});
  }
}

}  // namespace velmoran::desktop_bridge
