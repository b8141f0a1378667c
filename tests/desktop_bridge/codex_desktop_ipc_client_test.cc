/*
 * Drives a CodexDesktopIPCClient over a real Unix socket while the test thread plays the desktop
 * application at the other end. The fixture listens in a temporary home and runs the blocking
 * connect on a second thread, so that the test can accept the connection and answer the handshake.
 * After that, calls that need an answer run in the background: the test reads the request frame,
 * replies to it and then awaits the future. Broadcasts and refused frames come in through
 * callbacks that append to fixture fields under a mutex. Calls made directly on the test thread
 * are those that must finish without an answer from the peer.
 */
#include "desktop_bridge/codex_desktop_ipc_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_bridge/codex_desktop_ipc_codec.h"
#include "desktop_bridge/codex_desktop_ipc_frame_decoder.h"
#include "fake_codex_desktop.h"
#include "support/temp_home.h"

namespace velmoran::desktop_bridge {
namespace {

using nlohmann::json;
using Code = CodexDesktopIPCError::Code;
using Client = CodexDesktopIPCClient;
using namespace std::chrono_literals;

using fake_codex_desktop::addressOf;
using fake_codex_desktop::await;
using fake_codex_desktop::kHangGuard;
using fake_codex_desktop::lengthPrefixed;
using fake_codex_desktop::PeerConnection;

// Accepts only the upper-case form: 36 characters, dashes at 8, 13, 18 and 23, and hex digits
// elsewhere. Index 14 opens the third group and holds the version digit, which must be 4. The
// variant digit at index 19 is checked only for being hex.
bool isCanonicalUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return text[14] == '4';
}

// The callbacks handed to the client capture this fixture, so a client kept in client_ must be
// closed before the fields are destroyed.
class CodexDesktopIPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = home_.path() + "/ipc.sock";
    listener_ = fake_codex_desktop::listenAt(path_);
  }
  void TearDown() override {
    // Tests whose connect fails or is never tried leave client_ null. Where there is a client,
    // stop comes first and the wait second, so that no callback still writes to broadcasts_ or
    // refusals_ while the fixture is being taken apart.
    if (client_) {
      client_->stop();
      client_->waitUntilClosed();
    }
    ::close(listener_);
  }

  // Connect returns only after the handshake has ended, so it needs its own thread; on the test
  // thread it would block the very code that has to reply.
  std::future<Result<std::shared_ptr<Client>, CodexDesktopIPCError>> startConnect(Client::Timeout timeout = 5s,
                                                                                  std::int64_t maxFrameBytes =
                                                                                      CodexDesktopIPCCodec::kMaxFrameBytes) {
    // The timeout and the frame limit are captured by value because the task outlives this call.
    // The path is read through this, which stays valid: the future of std::async waits for its
    // task when it is destroyed.
    return std::async(std::launch::async, [=, this] {
      return Client::connect(
          path_, timeout, maxFrameBytes,
          [this](const json& message) {
            // The callback runs outside the test thread, which may be copying the list at that
            // moment.
            std::lock_guard lock(mu_);
            broadcasts_.push_back(message);
          },
          [this](const CodexDesktopIPCFrameRefusal& refusal) {
            std::lock_guard lock(mu_);
            refusals_.push_back(refusal);
          });
    });
  }

  // Blocks until a connection is there. It does not matter whether connect or accept runs first,
  // since the kernel queues the connection on the listening socket.
  std::unique_ptr<PeerConnection> acceptPeer() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // EXPECT is used here because ASSERT returns without a value and so cannot stand in a function
    // that returns one.
    EXPECT_GE(fd, 0);
    return std::make_unique<PeerConnection>(fd);
  }

  // A ready client with client identifier "follower-1", and its peer.
  std::unique_ptr<PeerConnection> connectReady() {
    // The order matters: connect cannot finish before the reply is sent, so awaiting the future
    // any earlier would only run into the handshake timeout.
    auto connecting = startConnect();
    auto peer = acceptPeer();
    const json initialize = peer->readFrame();
    peer->succeed(initialize, {{"clientId", "follower-1"}});
    auto connected = await(connecting);
    EXPECT_TRUE(connected.ok());
    // On failure client_ keeps its former value, which is null in a test that has not connected
    // before; the failed expectation above then explains what follows.
    if (connected.ok()) client_ = connected.value();
    return peer;
  }

  // The callers' lambdas capture locals by reference. Declare those locals before the returned
  // future: it is then destroyed first, and its destructor waits for the task.
  template <typename F>
  auto inBackground(F f) {
    return std::async(std::launch::async, std::move(f));
  }

  // Returns a copy, so the lock is released before the caller compares anything and the reader is
  // not held up.
  std::vector<json> broadcasts() {
    std::lock_guard lock(mu_);
    return broadcasts_;
  }
  std::vector<CodexDesktopIPCFrameRefusal> refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

  // Declared first and therefore destroyed last, after the fields that depend on the directory.
  testing::TempHome home_;
  std::string path_;
  int listener_ = -1;
  std::shared_ptr<Client> client_;
  // Guards the two lists below, which the callbacks fill and the test thread reads.
  std::mutex mu_;
  std::vector<json> broadcasts_;
  // Grows for the whole test, across reconnects too, so a test that connects several times can
  // look only at the last entry.
  std::vector<CodexDesktopIPCFrameRefusal> refusals_;
};

TEST_F(CodexDesktopIPCClientTest, HandshakeSendsExactlyTheInitializeRequest) {
  auto connecting = startConnect();
  auto peer = acceptPeer();
  const std::string body = peer->readBody();
  const json initialize = json::parse(body);
  // A missing id becomes an empty string, which fails the length check with a readable message
  // instead of throwing.
  const std::string id = initialize.value("requestId", "");
  EXPECT_TRUE(isCanonicalUuid(id)) << id;
  // Compared as text, not as parsed JSON, so this also pins the sorted key order and the absence
  // of spaces.
  EXPECT_EQ(body, R"({"method":"initialize","params":{"clientType":"velmoran"},"requestId":")" + id +
                      R"(","type":"request"})")
      << "no version and no source client";
  peer->succeed(initialize, {{"clientId", "follower-1"}});
  auto connected = await(connecting);
  ASSERT_TRUE(connected.ok());
  client_ = connected.value();
  EXPECT_EQ(client_->clientID(), "follower-1");

  auto asking = inBackground([&] { return client_->supportsFollowing("conv-1"); });
  const json discovery = peer->readFrame();
  EXPECT_NE(discovery["requestId"], id);
  // The id is random, so it is taken from the frame itself; the check above has already shown that
  // it differs from the handshake's. The sourceClientId must be the identifier the peer assigned
  // in its reply.
  EXPECT_EQ(discovery, json({{"type", "request"},
                             {"requestId", discovery["requestId"]},
                             {"method", "thread-owner-discovery"},
                             {"params", {{"hostId", "local"}, {"conversationId", "conv-1"}}},
                             {"version", 1},
                             {"sourceClientId", "follower-1"}}));
  peer->succeed(discovery, {{"supportsUntrustedAppInput", true}}, {{"handledByClientId", "desktop"}});
  const auto supported = await(asking);
  ASSERT_TRUE(supported.ok());
  EXPECT_TRUE(supported.value());
}

// A reply that arrives but gives no usable client id is HandshakeFailed, while a connection that
// ends before any reply is Disconnected. Each case makes a fresh connection on the same listener.
TEST_F(CodexDesktopIPCClientTest, AnUnusableHandshakeEndsTheConnection) {
  const struct {
    const char* name;
    json reply;  // null: the peer closes instead
    Code want;
  } kCases[] = {
      {"error", {{"resultType", "error"}, {"error", "nope"}}, Code::HandshakeFailed},
      {"no client id", {{"resultType", "success"}, {"result", json::object()}}, Code::HandshakeFailed},
      {"empty client id", {{"resultType", "success"}, {"result", {{"clientId", ""}}}}, Code::HandshakeFailed},
      {"client id not a String", {{"resultType", "success"}, {"result", {{"clientId", 7}}}}, Code::HandshakeFailed},
      {"result not an object", {{"resultType", "success"}, {"result", "follower-1"}}, Code::HandshakeFailed},
      {"peer closes", nullptr, Code::Disconnected},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto connecting = startConnect();
    auto peer = acceptPeer();
    const json initialize = peer->readFrame();
    if (c.reply.is_null()) {
      peer.reset();
    } else {
      peer->reply(initialize, c.reply);
    }
    const auto connected = await(connecting);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().code, c.want);
    // In the last case the peer has already been destroyed, so there is no end left to read from.
    if (peer) {
      EXPECT_TRUE(peer->readsEnd()) << "the client closed its end";
    }
  }
}

// The peer reads the request and stays open, so the result has to be Timeout; closing it would
// give Disconnected instead.
TEST_F(CodexDesktopIPCClientTest, AHandshakeWithoutReplyTimesOut) {
  auto connecting = startConnect(30ms);
  auto peer = acceptPeer();
  (void)peer->readFrame();
  const auto connected = await(connecting);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().code, Code::Timeout);
}

TEST_F(CodexDesktopIPCClientTest, SocketChecksComeBeforeConnecting) {
  const std::string regular = home_.path() + "/plain";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is used.
  std::ofstream(regular) << "x";
  const std::string unbound = home_.path() + "/stale.sock";
  // Binding creates a socket file, but without listen the kernel answers ECONNREFUSED. This case
  // therefore passes the file checks and fails only in connect itself.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = addressOf(unbound);
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);  // not listening
  // Points at the fixture's live listener, so a check that followed the link would find a good
  // socket; InvalidSocket shows that the link itself is examined.
  const std::string link = home_.path() + "/link.sock";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  const struct {
    const char* name;
    std::string path;
    CodexDesktopIPCError want;
  } kCases[] = {
      {"104 bytes", "/" + std::string(103, 'p'), CodexDesktopIPCError(Code::SocketPathTooLong)},
      {"missing", home_.path() + "/none.sock", CodexDesktopIPCError(Code::SocketMissing)},
      {"regular file", regular, CodexDesktopIPCError(Code::InvalidSocket)},
      {"symbolic link to a socket", link, CodexDesktopIPCError(Code::InvalidSocket)},
      {"nobody listening", unbound, CodexDesktopIPCError::connectionFailed(ECONNREFUSED)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto connected = Client::connect(c.path, 1s, CodexDesktopIPCCodec::kMaxFrameBytes, nullptr, nullptr);
    ASSERT_FALSE(connected.ok());
    // Whole errors are compared, not just codes, so the last case also pins the errno carried by
    // connectionFailed.
    EXPECT_EQ(connected.error(), c.want);
  }
  ::close(stale);
}

TEST_F(CodexDesktopIPCClientTest, ASocketFileOfAnotherUserIsRefusedBeforeConnecting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  // Only the file changes hands; the listening process is still this one. The refusal must
  // therefore come from the owner of the file.
  ASSERT_EQ(::lchown(path_.c_str(), 65534, 65534), 0);
  const auto connected = Client::connect(path_, 1s, CodexDesktopIPCCodec::kMaxFrameBytes, nullptr, nullptr);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().code, Code::SocketOwnerMismatch);
  // Nothing reached the listener.
  pollfd waiting{listener_, POLLIN, 0};
  // With a zero timeout poll reports the present state at once, and 0 means that no connection is
  // queued. Connect has already returned, so none can arrive later.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
}

// A listener of another user on a socket file that is ours (it sits in a
// folder anyone may write) must not get our answers or feed us questions.
TEST_F(CodexDesktopIPCClientTest, AListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string path = home_.path() + "/squat.sock";
  // Bound before the fork, while still root, so the file belongs to the user running the test and
  // passes an owner check. The child inherits the descriptor and listens on it.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Built before the fork because allocating memory is not permitted in the child. It is a
  // well-formed broadcast, so a client that read it would run the failing callback below.
  const std::string reply =
      lengthPrefixed(R"({"type":"broadcast","method":"codex/event/request_user_input","params":{}})");
  // The child gives up its group before its user, since without root it could no longer change the
  // group. It calls listen only afterwards because Linux reports to a connecting client the
  // credentials the peer had when it called listen.
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // Only system calls from here on: the test process has threads.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 || ::listen(listener, 4) != 0) {
      ::_exit(1);
    }
    const int connection = ::accept(listener, nullptr, nullptr);
    (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Keeps the connection open until the client closes its end, so that the client sees a live
    // peer and not one that has gone away.
    while (::read(connection, buffer, sizeof buffer) > 0) {
    }
    ::_exit(0);
  }
  ::close(listener);
  // The child listens once it has dropped its rights; until then connect is refused.
  Result<std::shared_ptr<Client>, CodexDesktopIPCError> connected = Err(CodexDesktopIPCError());
  // Bounds the retries. If the child fails to drop its rights it exits without listening, every
  // connect is refused, and the loop ends here instead of running on.
  const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
  // Only ECONNREFUSED is retried, as it means that the child is not listening yet. Any other
  // outcome, success included, is the one to be judged.
  do {
    connected = Client::connect(path, 1s, CodexDesktopIPCCodec::kMaxFrameBytes,
                                [](const json&) { ADD_FAILURE() << "a broadcast of the other user was read"; }, nullptr);
  } while (!connected.ok() && connected.error() == CodexDesktopIPCError::connectionFailed(ECONNREFUSED) &&
           std::chrono::steady_clock::now() < giveUp);
  int status = 0;
  // Reaps the child before the result is checked, because a failed ASSERT below would return and
  // leave it behind.
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not drop to the other user";
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().code, Code::SocketOwnerMismatch);
}

// Each reply maps to true, false or OwnerUnsupported. The error no-client-found counts as a plain
// false, while any other error in the table is a failure. The cases share one connection, so a
// reply that cannot be used must not end it.
TEST_F(CodexDesktopIPCClientTest, SupportsFollowingReadsTheOwnerReply) {
  auto peer = connectReady();
  const struct {
    const char* name;
    json reply;
    std::optional<bool> want;  // none: OwnerUnsupported
  } kCases[] = {
      {"accepts input",
       {{"resultType", "success"}, {"handledByClientId", "d"}, {"result", {{"supportsUntrustedAppInput", true}}}},
       true},
      {"refuses input",
       {{"resultType", "success"}, {"handledByClientId", "d"}, {"result", {{"supportsUntrustedAppInput", false}}}},
       false},
      {"empty owner, flag missing", {{"resultType", "success"}, {"handledByClientId", ""}, {"result", json::object()}},
       false},
      {"no owner", {{"resultType", "error"}, {"error", "no-client-found"}}, false},
      {"owner not a String", {{"resultType", "success"}, {"handledByClientId", 3}, {"result", json::object()}},
       std::nullopt},
      {"other error", {{"resultType", "error"}, {"error", "busy"}}, std::nullopt},
      {"result not an object", {{"resultType", "success"}, {"handledByClientId", "d"}, {"result", true}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto asking = inBackground([&] { return client_->supportsFollowing("conv-1"); });
    peer->reply(peer->readFrame(), c.reply);
    const auto got = await(asking);
    // Tests whether an expectation is present, not its value: a want of false also takes this
    // branch, and only std::nullopt goes to the other.
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, Code::OwnerUnsupported);
    }
  }
}

TEST_F(CodexDesktopIPCClientTest, EachResponseReachesItsOwnRequest) {
  auto peer = connectReady();
  auto first = inBackground([&] { return client_->supportsFollowing("conv-1"); });
  // Read before the second call starts, which settles which frame belongs to which conversation.
  const json firstRequest = peer->readFrame();
  auto second = inBackground([&] { return client_->supportsFollowing("conv-2"); });
  const json secondRequest = peer->readFrame();
  ASSERT_EQ(firstRequest["params"]["conversationId"], "conv-1");
  // Noise first: a response nobody asked for, an unknown envelope, frames without a type.
  peer->send({{"type", "response"}, {"requestId", "UNKNOWN"}, {"resultType", "success"}, {"result", json::object()}});
  peer->send({{"type", "notification"}, {"method", "x"}});
  peer->send({{"type", 5}});
  peer->send({{"type", "response"}, {"requestId", 5}});
  // Built by hand because the two answers have to be joined into one byte string. They carry
  // different flags, so swapped replies would show.
  const auto answer = [](const json& request, bool supported) {
    return json{{"type", "response"},
                {"requestId", request["requestId"]},
                {"resultType", "success"},
                {"handledByClientId", "d"},
                {"result", {{"supportsUntrustedAppInput", supported}}}};
  };
  // Then the answers in reverse order: the second whole and the first's
  // start in one write, the rest of the first a byte at a time.
  const std::string bytes = CodexDesktopIPCCodec::encodeFrame(answer(secondRequest, false)).value() +
                            CodexDesktopIPCCodec::encodeFrame(answer(firstRequest, true)).value();
  // The last 40 bytes lie inside the first conversation's answer, whose requestId alone is 36
  // characters long. The first write thus holds one whole frame and part of the next, and the
  // decoder must keep that part until the single bytes complete it.
  const std::size_t cut = bytes.size() - 40;
  peer->sendRaw(std::string_view(bytes).substr(0, cut));
  for (std::size_t i = cut; i < bytes.size(); ++i) peer->sendRaw(std::string_view(bytes).substr(i, 1));
  EXPECT_TRUE(await(first).value());
  EXPECT_FALSE(await(second).value());
  // Neither the answered requests nor the unrequested responses may leave an entry behind.
  EXPECT_EQ(client_->pendingRequestCount(), 0u);
}

// A request that times out must remove its own waiter, and its reply, when it comes after all,
// must not reach the next caller.
TEST_F(CodexDesktopIPCClientTest, ALateResponseIsDroppedAndLeavesNoWaiter) {
  auto peer = connectReady();
  auto late = inBackground([&] { return client_->supportsFollowing("conv-1", 20ms); });
  const json lateRequest = peer->readFrame();
  const auto timedOut = await(late);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().code, Code::Timeout);
  EXPECT_EQ(client_->pendingRequestCount(), 0u);

  // The late reply says true and the next one leads to false, so delivery to the wrong waiter
  // would turn the result below around.
  peer->succeed(lateRequest, {{"supportsUntrustedAppInput", true}}, {{"handledByClientId", "d"}});
  auto next = inBackground([&] { return client_->supportsFollowing("conv-2"); });
  peer->reply(peer->readFrame(), {{"resultType", "error"}, {"error", "no-client-found"}});
  const auto answered = await(next);
  ASSERT_TRUE(answered.ok());
  EXPECT_FALSE(answered.value()) << "the late reply went to nobody";
  EXPECT_EQ(client_->pendingRequestCount(), 0u);
}

// The wait of 1500 ms outlasts the one-second receive timeout, so the reader sees at least one of
// them expire. It must treat that as silence and not as the end of the stream; the answered
// request at the end proves that it is still reading.
TEST_F(CodexDesktopIPCClientTest, AnIdleSecondDoesNotEndTheConnection) {
  auto peer = connectReady();
  // The reader's one-second receive time-out passes while this waits.
  const auto unanswered = client_->supportsFollowing("conv-1", 1500ms);
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().code, Code::Timeout);
  (void)peer->readFrame();
  auto next = inBackground([&] { return client_->supportsFollowing("conv-2"); });
  peer->reply(peer->readFrame(), {{"resultType", "error"}, {"error", "no-client-found"}});
  EXPECT_TRUE(await(next).ok());
}

TEST_F(CodexDesktopIPCClientTest, StopWakesEveryWaiterAndIsFinal) {
  auto peer = connectReady();
  // With 60 seconds allowed, a prompt Disconnected can only come from stop and not from the
  // request's own timeout.
  auto first = inBackground([&] { return client_->supportsFollowing("conv-1", 60s); });
  auto second = inBackground([&] {
    return client_->submitUserInput({"conv-2", "r1", {{"q1", "H", "Q", {"A"}, false, false, false}}}, {{"q1", {"A"}}},
                                    60s);
  });
  (void)peer->readFrame();
  (void)peer->readFrame();
  // The peer has read both frames, so both requests are under way. The submission is still in its
  // owner discovery, which waits like any other request.
  EXPECT_EQ(client_->pendingRequestCount(), 2u);
  client_->stop();
  EXPECT_EQ(await(first).error().code, Code::Disconnected);
  EXPECT_EQ(await(second).error().code, Code::Disconnected);
  // A second stop must do no harm; TearDown adds yet another one.
  client_->stop();
  client_->waitUntilClosed();
  EXPECT_TRUE(peer->readsEnd());
  // Run on the test thread: after stop these calls must fail at once, as nobody would answer them.
  EXPECT_EQ(client_->supportsFollowing("conv-1").error().code, Code::Disconnected);
  EXPECT_EQ(client_->setFollowing("conv-1", true).error().code, Code::Disconnected);
  EXPECT_EQ(client_->pendingRequestCount(), 0u);
}

TEST_F(CodexDesktopIPCClientTest, ThePeerClosingEndsTheConnection) {
  auto peer = connectReady();
  auto waiting = inBackground([&] { return client_->supportsFollowing("conv-1", 60s); });
  (void)peer->readFrame();
  // Destroying the peer closes its socket. The waiter wakes with Disconnected, and waitUntilClosed
  // must return although stop has not been called.
  peer.reset();
  EXPECT_EQ(await(waiting).error().code, Code::Disconnected);
  client_->waitUntilClosed();
}

TEST_F(CodexDesktopIPCClientTest, BroadcastsAreHandedOnAndDiscoveryIsDeclined) {
  auto peer = connectReady();
  const json broadcast = {{"type", "broadcast"},
                          {"method", "thread-stream-state-changed"},
                          {"version", 11},
                          {"sourceClientId", "desktop"},
                          {"params", {{"conversationId", "conv-1"}, {"change", {{"type", "snapshot"}}}}}};
  peer->send(broadcast);
  // The client must answer this on its own, without a caller. The answer repeats the requestId of
  // the probe.
  peer->send({{"type", "client-discovery-request"}, {"requestId", "probe-1"}, {"request", {{"method", "x"}}}});
  EXPECT_EQ(peer->readBody(), R"({"requestId":"probe-1","response":{"canHandle":false},"type":"client-discovery-response"})");
  // The reader handles frames in order, so the broadcast came before the probe.
  EXPECT_EQ(broadcasts(), std::vector<json>{broadcast});
}

// The limit of 160 bytes lies below the 200 characters of padding but leaves room for the
// handshake reply. The big frame is sent before that reply, so connecting at all proves that its
// body was skipped and the next length was read from the right place.
TEST_F(CodexDesktopIPCClientTest, AnOversizedFrameIsReportedAndSkipped) {
  auto connecting = startConnect(5s, /*maxFrameBytes=*/160);
  auto peer = acceptPeer();
  const json initialize = peer->readFrame();
  peer->send({{"type", "broadcast"}, {"method", "m"}, {"pad", std::string(200, 'x')}});
  peer->succeed(initialize, {{"clientId", "c"}});
  auto connected = await(connecting);
  ASSERT_TRUE(connected.ok());
  client_ = connected.value();
  // The refusal reports the length of the body without its prefix. Written compactly this body has
  // 242 bytes: 200 of padding and 42 for the rest.
  const json skipped = {{"type", "broadcast"}, {"method", "m"}, {"pad", std::string(200, 'x')}};
  EXPECT_EQ(refusals(), (std::vector<CodexDesktopIPCFrameRefusal>{
                            {CodexDesktopIPCFrameRefusal::Reason::TooLarge, CanonicalJson::write(skipped)->size()}}));
  EXPECT_TRUE(broadcasts().empty());
}

TEST_F(CodexDesktopIPCClientTest, ABodyThatDoesNotDecodeIsReportedAndTheReplyAfterItArrives) {
  // Two valid JSON values that are not objects, one syntax error and one invalid escape inside a
  // string. Each must be refused as Malformed.
  const std::string kBodies[] = {"[]", "{]", "42", "{\"type\":\"response\",\"requestId\":\"\\x\"}"};
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body);
    auto peer = connectReady();
    auto waiting = inBackground([&] { return client_->supportsFollowing("conv-1", 60s); });
    const json request = peer->readFrame();
    // The prefix is correct even though the body is not, so the reader still knows where the next
    // frame starts and the connection can go on.
    peer->sendRaw(lengthPrefixed(body));
    peer->succeed(request, {{"supportsUntrustedAppInput", true}}, {{"handledByClientId", "desktop"}});
    const auto answer = await(waiting);
    ASSERT_TRUE(answer.ok()) << answer.error().description();
    EXPECT_TRUE(answer.value());
    // The reader reports a refusal before it hands on what came after it.
    ASSERT_FALSE(refusals().empty());
    EXPECT_EQ(refusals().back(),
              (CodexDesktopIPCFrameRefusal{CodexDesktopIPCFrameRefusal::Reason::Malformed, body.size()}));
    // The next round replaces client_, and TearDown closes only the last one, so each client is
    // closed here.
    client_->stop();
    client_->waitUntilClosed();
  }
}

TEST_F(CodexDesktopIPCClientTest, AZeroLengthEndsTheConnection) {
  auto peer = connectReady();
  auto waiting = inBackground([&] { return client_->supportsFollowing("conv-1", 60s); });
  (void)peer->readFrame();
  // Four zero bytes form a prefix that announces an empty body. Unlike a malformed body, this is
  // not skipped: the client closes the connection and wakes its waiter.
  peer->sendRaw(std::string(4, '\0'));
  EXPECT_EQ(await(waiting).error().code, Code::Disconnected);
  client_->waitUntilClosed();
  EXPECT_TRUE(peer->readsEnd());
}

// Both calls run before the peer reads anything, so they must return once the frame is written.
// The optional third argument appears as the one-element list targetClientIds, and without it the
// key is left out.
TEST_F(CodexDesktopIPCClientTest, FollowingIsAnnouncedWithoutWaiting) {
  auto peer = connectReady();
  ASSERT_TRUE(client_->setFollowing("conv-1", true).ok());
  ASSERT_TRUE(client_->setFollowing("conv-1", false, std::string("desktop")).ok());
  EXPECT_EQ(peer->readFrame(), json({{"type", "broadcast"},
                                     {"method", "thread-stream-following-changed"},
                                     {"sourceClientId", "follower-1"},
                                     {"params", {{"conversationId", "conv-1"}, {"hostId", "local"}, {"following", true}}},
                                     {"version", 1}}));
  EXPECT_EQ(peer->readFrame(),
            json({{"type", "broadcast"},
                  {"method", "thread-stream-following-changed"},
                  {"sourceClientId", "follower-1"},
                  {"params", {{"conversationId", "conv-1"}, {"hostId", "local"}, {"following", false}}},
                  {"version", 1},
                  {"targetClientIds", {"desktop"}}}));
}

// Shared by the submission tests; several of them reuse just its questions under other
// conversation and request ids.
const state::CodexDesktopQuestionRequest kQuestion{"conv-1", "req-1", {{"q1", "H", "Pick", {"A", "B"}, false, true, false}}};

// A submission takes two round trips: discovery finds the owner, then the answers are sent to the
// client named in handledByClientId. The same question cannot be submitted a second time on this
// connection.
TEST_F(CodexDesktopIPCClientTest, AnswersGoToTheOwnerOncePerConnection) {
  auto peer = connectReady();
  auto submitting = inBackground([&] { return client_->submitUserInput(kQuestion, {{"q1", {"typed"}}}); });
  const json discovery = peer->readFrame();
  EXPECT_EQ(discovery["method"], "thread-owner-discovery");
  EXPECT_EQ(discovery["params"], json({{"hostId", "local"}, {"conversationId", "conv-1"}}));
  peer->succeed(discovery, {{"supportsUntrustedAppInput", true}}, {{"handledByClientId", "desktop-7"}});
  const json submit = peer->readFrame();
  // Two ids appear here: the outer requestId matches the reply to this frame, while the inner one,
  // req-1, names the question being answered.
  EXPECT_EQ(submit, json({{"type", "request"},
                          {"requestId", submit["requestId"]},
                          {"method", "thread-follower-submit-user-input"},
                          {"params",
                           {{"conversationId", "conv-1"},
                            {"requestId", "req-1"},
                            {"response", {{"answers", {{"q1", {{"answers", {"typed"}}}}}}}}}},
                          {"version", 1},
                          {"targetClientId", "desktop-7"},
                          {"sourceClientId", "follower-1"}}));
  peer->succeed(submit, {{"ok", true}});
  EXPECT_TRUE(await(submitting).ok());

  // Called on the test thread because the refusal must come without a frame being sent; a request
  // would wait here for an answer.
  const auto again = client_->submitUserInput(kQuestion, {{"q1", {"A"}}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, Code::DuplicateSubmission);
  // The key joins conversation and request with ":" unescaped.
  auto first = inBackground([&] { return client_->submitUserInput({"a:b", "c", kQuestion.questions}, {{"q1", {"A"}}}); });
  peer->reply(peer->readFrame(), {{"resultType", "error"}, {"error", "no-client-found"}});
  EXPECT_EQ(await(first).error().code, Code::OwnerUnsupported);
  // The pairs a:b with c and a with b:c both join to a:b:c, so the second counts as a duplicate
  // although its ids differ. The first attempt failed for lack of an owner and its key is held all
  // the same.
  EXPECT_EQ(client_->submitUserInput({"a", "b:c", kQuestion.questions}, {{"q1", {"A"}}}).error().code,
            Code::DuplicateSubmission);
}

// The key of a submission stays taken whatever becomes of it: no owner, a refusing owner or a
// rejected submit. Trying again on the same connection gives DuplicateSubmission.
TEST_F(CodexDesktopIPCClientTest, AFailedSubmissionIsNotRetriedOnTheSameConnection) {
  auto peer = connectReady();
  const json supported = {{"resultType", "success"},
                          {"handledByClientId", "desktop-7"},
                          {"result", {{"supportsUntrustedAppInput", true}}}};
  const struct {
    const char* name;
    json ownerReply;
    json submitReply;  // null: not sent
    Code want;
  } kCases[] = {
      {"no owner", {{"resultType", "error"}, {"error", "no-client-found"}}, nullptr, Code::OwnerUnsupported},
      {"owner refuses input",
       {{"resultType", "success"}, {"handledByClientId", "d"}, {"result", {{"supportsUntrustedAppInput", false}}}},
       nullptr, Code::OwnerUnsupported},
      {"empty owner",
       {{"resultType", "success"}, {"handledByClientId", ""}, {"result", {{"supportsUntrustedAppInput", true}}}},
       nullptr, Code::OwnerUnsupported},
      {"not ok", supported, {{"resultType", "success"}, {"result", {{"ok", false}}}}, Code::RequestExpired},
      {"error", supported, {{"resultType", "error"}, {"error", "expired"}}, Code::RequestExpired},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own id, req-0 to req-4, so that one case's key does not
    // block the next.
    const state::CodexDesktopQuestionRequest request{"conv-1", "req-" + std::to_string(index++), kQuestion.questions};
    auto submitting = inBackground([&] { return client_->submitUserInput(request, {{"q1", {"A"}}}); });
    peer->reply(peer->readFrame(), c.ownerReply);
    // Where this is null the client must stop after discovery; a submit sent anyway would be left
    // in the stream and read as the next case's discovery.
    if (!c.submitReply.is_null()) peer->reply(peer->readFrame(), c.submitReply);
    EXPECT_EQ(await(submitting).error().code, c.want);
    EXPECT_EQ(client_->submitUserInput(request, {{"q1", {"A"}}}).error().code, Code::DuplicateSubmission);
  }
  // Answers that do not fit are refused before anything is sent or remembered.
  EXPECT_EQ(client_->submitUserInput({"conv-1", "fresh", kQuestion.questions}, {{"q1", {"A", "B"}}}).error().code,
            Code::InvalidAnswer);
  // The same key as the refused call above. Reaching discovery shows that an invalid answer does
  // not use up the key.
  auto fresh = inBackground([&] { return client_->submitUserInput({"conv-1", "fresh", kQuestion.questions}, {{"q1", {"B"}}}); });
  const json discovery = peer->readFrame();
  EXPECT_EQ(discovery["method"], "thread-owner-discovery");
  peer->reply(discovery, {{"resultType", "error"}, {"error", "no-client-found"}});
  EXPECT_EQ(await(fresh).error().code, Code::OwnerUnsupported);
}

// The peer does not read, so the 8 MiB frame (8 << 20 bytes) stalls and the send gives up with
// EAGAIN. Part of the frame is already out, and a later frame would be taken for the rest of it,
// so the connection must end and the next call gets Disconnected.
TEST_F(CodexDesktopIPCClientTest, APeerThatStopsReadingFailsTheWriteAndEndsATornStream) {
  auto peer = connectReady();
  // Far more than the socket buffers hold: the write stalls part-way.
  const auto written = client_->setFollowing(std::string(8 << 20, 'c'), true);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), CodexDesktopIPCError::connectionFailed(EAGAIN));
  EXPECT_EQ(client_->setFollowing("conv-1", true).error().code, Code::Disconnected);
  client_->waitUntilClosed();
}

}  // namespace
}  // namespace velmoran::desktop_bridge
