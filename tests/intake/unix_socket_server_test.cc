/*
 * Runs a real UnixSocketServer and UnixSocketClient against each other over socket files in a
 * temporary home. Most tests start the server with a handler that records lines in an Inbox, push
 * lines in through the client or a bare socket, and then wait on the inbox, because a successful
 * send means no more than that the line is in the socket. Tests about blocking hold the handler at
 * a promise, which forces the order of events. Others look at the files: their modes, their owner,
 * the lock beside the socket, and what a stop removes or leaves.
 */
#include "intake/unix_socket_client.h"
#include "intake/unix_socket_limits.h"
#include "intake/unix_socket_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "intake/socket_test_support.h"
#include "support/temp_home.h"

namespace velmoran::intake {
namespace {

using testing::Inbox;
using testing::connectRaw;
using testing::readUntilClosed;
using testing::writeRaw;
using Code = UnixSocketError::Code;
using velmoran::testing::TempHome;

// The newline is not counted: a line of kMax bytes followed by its newline is still delivered.
constexpr std::size_t kMax = kMaxSocketMessageBytes;

// Permission bits without the file type. A missing file gives 0, which matches none of the modes
// expected below, so it fails the comparison instead of passing unnoticed.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat looks at the entry itself, so a symlink that leads to a socket does not count as one.
bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Binds a socket at `path` that nothing serves: listening (a silent server)
// or closed at once (the file a crashed process leaves behind).
int bindBare(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path: the copy takes its whole length, and the zeroed rest
  // of the address supplies the final null byte.
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (listen) {
    // From here the kernel completes connections without any accept, so a client can connect and
    // write and still never be answered. The caller owns the returned descriptor and must close
    // it.
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  }
  ::close(fd);
  // Closing the descriptor does not remove the file: it stays at the path, and connecting to it is
  // refused.
  return -1;
}

// The descriptor of the listening socket bound to `path` in this process,
// found through /proc; -1 when there is none.
int listeningDescriptorOf(const std::string& path) {
  // Works in two steps: the kernel's table of Unix sockets gives the inode of the listener bound
  // to the path, then the links in /proc/self/fd tell which descriptor of this process has that
  // inode.
  std::ifstream table("/proc/net/unix");
  std::string row;
  std::string inode;
  std::getline(table, row);  // header
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::string num, refs, protocol, flags, type, state, node, bound;
    fields >> num >> refs >> protocol >> flags >> type >> state >> node >> bound;
    // Connections accepted from the listener are listed under the same path, so the state and
    // flags columns are needed to pick out the listener itself.
    if (bound == path && state == "01" && flags == "00010000") inode = node;
  }
  if (inode.empty()) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Other threads may close a descriptor during the walk. With an error code the failed read
    // gives an empty path, which matches nothing, instead of an exception.
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string() == "socket:[" + inode + "]") {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// The member order matters: path is computed from home, so home must come first. The inbox belongs
// to the fixture and so outlives the servers, which are locals of the test bodies and whose
// handlers point into it.
class UnixSocketServerTest : public ::testing::Test {
 protected:
  TempHome home;
  std::string path = home.paths().socketPath();
  Inbox inbox;
};

TEST_F(UnixSocketServerTest, ServesLinesOnAPrivateSocketAndRemovesItOnStop) {
  // A run folder left too open is narrowed.
  std::filesystem::create_directories(home.paths().runDirectory());
  ::chmod(home.paths().runDirectory().c_str(), 0755);

  UnixSocketServer server(path);
  ASSERT_TRUE(server.start(inbox.handler("{\"decision\":\"allow\"}")).ok());
  // This handler would give no reply. The exchange below still gets the allow decision, which
  // shows that the first handler stayed in place.
  EXPECT_TRUE(server.start(inbox.handler()).ok()) << "a second start has no effect";
  EXPECT_TRUE(server.isHealthy());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(home.paths().runDirectory()), 0700u);
  EXPECT_EQ(modeOf(path + ".lock"), 0600u);

  // send() closes right away, so the reply meets a closed peer: that must be
  // an ignored error, not a SIGPIPE ending the process.
  ASSERT_TRUE(UnixSocketClient::send("{\"event\":1}", path).ok());
  const auto reply = UnixSocketClient::exchange("{\"event\":2}", path, 10.0);
  ASSERT_TRUE(reply.ok()) << reply.error().detail;
  EXPECT_EQ(reply.value(), std::optional<std::string>("{\"decision\":\"allow\"}"));
  const auto lines = inbox.waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  // The two lines came over separate connections, so they are compared as a set, without relying
  // on their order.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{"{\"event\":1}", "{\"event\":2}"}));

  server.stop();
  EXPECT_FALSE(server.isHealthy());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".lock")) << "the lock file stays for the next start";
  // After a stop there is no file, so the client sees ENOENT. A file left without a listener gives
  // ECONNREFUSED instead, as the stale socket test shows.
  const auto afterStop = UnixSocketClient::send("late", path);
  ASSERT_FALSE(afterStop.ok());
  EXPECT_EQ(afterStop.error().code, Code::System);
  EXPECT_EQ(afterStop.error().errorNumber, ENOENT);

  // A stopped server starts again on a new file.
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  EXPECT_TRUE(UnixSocketClient::send("again", path).ok());
  // The inbox keeps its lines across the restart: two from the first run, and this one as the
  // third.
  EXPECT_EQ(inbox.waitFor(3).back(), "again");
}

// A handler that returns nothing is not a failure for the client: the exchange succeeds and holds
// no value.
TEST_F(UnixSocketServerTest, ExchangeWithoutReplyYieldsNone) {
  UnixSocketServer server(path);
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  const auto reply = UnixSocketClient::exchange("question", path, 10.0);
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(reply.value().has_value());
}

TEST_F(UnixSocketServerTest, ExchangeWithASilentServerGivesUpAtTheTimeout) {
  std::filesystem::create_directories(home.paths().runDirectory());
  const int silent = bindBare(path, /*listen=*/true);  // accepts nothing, answers nothing
  // The connect succeeds because the socket is listening, so the 0.05 seconds run out while
  // waiting for the reply. The outcome is the same as for a server that closes without answering:
  // success with no value.
  const auto reply = UnixSocketClient::exchange("question", path, 0.05);
  ::close(silent);
  ASSERT_TRUE(reply.ok()) << reply.error().detail;
  EXPECT_FALSE(reply.value().has_value());
}

TEST_F(UnixSocketServerTest, PathsOverTheLimitAreRefusedNeverCut) {
  // A path of exactly the limit works; one byte more must not reach the
  // socket its first 103 bytes name.
  const std::string folder = home.path() + "/s";
  // Fills the path up to the limit exactly. With a folder of 30 bytes and a limit of 103, the name
  // gets 103 - 30 - 1 = 72 letters, the 1 being the slash.
  const std::string exact = folder + "/" + std::string(kMaxSocketPathBytes - folder.size() - 1, 'x');
  ASSERT_EQ(exact.size(), kMaxSocketPathBytes);
  UnixSocketServer server(exact);
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  ASSERT_TRUE(UnixSocketClient::send("fits", exact).ok());
  EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"fits"});

  const std::string tooLong = exact + "x";
  // The explicit length 4 keeps the null byte and the b after it; without it the string would end
  // at /a. A C call would see just that shorter path, so the client has to refuse such a path
  // itself.
  const std::string withZero = folder + std::string("/a\0b", 4);
  for (const std::string& bad : {tooLong, withZero, std::string()}) {
    SCOPED_TRACE(bad.size());
    const auto sent = UnixSocketClient::send("cut", bad);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().code, Code::InvalidPath);
    const auto exchanged = UnixSocketClient::exchange("cut", bad, 1.0);
    ASSERT_FALSE(exchanged.ok());
    EXPECT_EQ(exchanged.error().code, Code::InvalidPath);
  }

  // The server refuses before touching the file system.
  const std::string untouched = home.path() + "/new/" + std::string(100, 'y');
  UnixSocketServer longServer(untouched);
  const auto started = longServer.start(inbox.handler());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, Code::InvalidPath);
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/new"));
  // One line, "fits", and no "cut": none of the refused paths was shortened to the socket that is
  // being served.
  EXPECT_EQ(inbox.lines().size(), 1u);
}

TEST_F(UnixSocketServerTest, AFileThatIsNotOursIsLeftInPlace) {
  struct Case {
    const char* name;
    void (*place)(const std::string& path);
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  const Case cases[] = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"symlink to a socket folder", [](const std::string& p) { std::filesystem::create_symlink("/tmp", p); }},
  };
  std::filesystem::create_directories(home.paths().runDirectory());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.place(path);
    UnixSocketServer server(path);
    const auto started = server.start(inbox.handler());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, Code::InvalidPath);
    EXPECT_FALSE(server.isHealthy());
    // A stop after a failed start must not remove what lies at the path, since this server did not
    // put it there.
    server.stop();
    // lstat, so that for the symlink case the link itself is checked and not the folder it leads
    // to.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "still there";
    // Clears the path for the next case. For the symlink this removes the link and leaves its
    // target alone.
    std::filesystem::remove_all(path);
  }
}

TEST_F(UnixSocketServerTest, ASocketOfAnotherUserIsLeftInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::filesystem::create_directories(home.paths().runDirectory());
  bindBare(path, /*listen=*/false);
  // The test runs as root, for whom file permissions would not prevent removing the file. What
  // keeps it in place is the server's own look at the owner.
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  UnixSocketServer server(path);
  const auto started = server.start(inbox.handler());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, Code::InvalidPath);
  EXPECT_TRUE(isSocket(path));
}

TEST_F(UnixSocketServerTest, ASecondServerOnTheSamePathIsRefusedAndTheFirstKeepsServing) {
  UnixSocketServer first(path);
  ASSERT_TRUE(first.start(inbox.handler()).ok());
  UnixSocketServer second(path);
  const auto started = second.start(inbox.handler());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, Code::AlreadyListening);
  EXPECT_EQ(started.error().logNumber(), EINVAL);
  second.stop();  // owns nothing, so removes nothing

  // Health is lost when the socket file goes or is replaced, so this also shows that the failed
  // start and the stop of the second server left the file alone.
  EXPECT_TRUE(first.isHealthy());
  ASSERT_TRUE(UnixSocketClient::send("still here", path).ok());
  // The probe connection of the second start brought an empty line: no call.
  EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"still here"});
}

TEST_F(UnixSocketServerTest, AStaleSocketIsReplaced) {
  std::filesystem::create_directories(home.paths().runDirectory());
  bindBare(path, /*listen=*/false);  // what a crashed process leaves behind
  const auto refused = UnixSocketClient::send("nobody", path);
  ASSERT_FALSE(refused.ok());
  // Unlike ENOENT, this means that the file is there but nobody listens on it, which is the state
  // the start below has to recover from.
  EXPECT_EQ(refused.error().errorNumber, ECONNREFUSED);

  UnixSocketServer server(path);
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(UnixSocketClient::send("fresh", path).ok());
  EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"fresh"});
}

TEST_F(UnixSocketServerTest, ALockHeldElsewhereFailsTheStartAndTouchesNothing) {
  std::filesystem::create_directories(home.paths().runDirectory());
  bindBare(path, /*listen=*/false);
  // flock locks belong to the open file, so a second open conflicts like
  // another process would.
  const int held = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  UnixSocketServer server(path);
  const auto started = server.start(inbox.handler());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, Code::System);
  // The start fails at once and does not wait for the lock: the holder is this very thread, so a
  // waiting start would never return.
  EXPECT_EQ(started.error().errorNumber, EWOULDBLOCK);
  EXPECT_TRUE(isSocket(path)) << "the stale socket waits for a start that holds the lock";

  ::close(held);
  // Closing the descriptor gave up the lock. The same server object can be started after a failed
  // start, and now it replaces the stale socket.
  EXPECT_TRUE(server.start(inbox.handler()).ok());
}

// Each case uses its own connection, closes its writing side and then reads until the server
// closes. The handler answers every line with "ack", so the reply tells from outside whether it
// was called: "ack" with its newline when a line was handed on, nothing when it was dropped.
// Closing the writing side completes a line just as a newline does, but an empty line is dropped,
// and so is whatever follows the first newline.
TEST_F(UnixSocketServerTest, ALineIsDeliveredOnlyWhenComplete) {
  struct Case {
    const char* name;
    std::string bytes;                // what the peer writes before closing its side
    std::optional<std::string> want;  // the line handed on, if any
  };
  const std::string longest(kMax, 'a');
  const Case cases[] = {
      {"line at the limit", longest + "\n", longest},
      {"one byte over the limit", longest + "b\n", std::nullopt},
      {"over the limit without newline", longest + "b", std::nullopt},
      {"empty line", "\n", std::nullopt},
      {"nothing at all", "", std::nullopt},
      {"ended by closing", "no newline", "no newline"},
      {"bytes after the newline", "first\nsecond\n", "first"},
  };
  UnixSocketServer server(path);
  ASSERT_TRUE(server.start(inbox.handler("ack")).ok());
  // The inbox is never emptied, so this counts the lines expected so far. The cases run one after
  // another, which makes the last line in the inbox the one from the current case.
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectRaw(path);
    ASSERT_GE(fd, 0);
    writeRaw(fd, c.bytes);
    ::shutdown(fd, SHUT_WR);
    // The server closes after serving, so by then any handler call is done.
    const std::string reply = readUntilClosed(fd);
    ::close(fd);
    if (c.want) {
      ++delivered;
      EXPECT_EQ(reply, "ack\n");
      ASSERT_EQ(inbox.lines().size(), delivered);
      EXPECT_EQ(inbox.lines().back(), *c.want);
    } else {
      EXPECT_EQ(reply, "");
      EXPECT_EQ(inbox.lines().size(), delivered);
    }
  }
  EXPECT_TRUE(server.isHealthy());
}

TEST_F(UnixSocketServerTest, TheClientRefusesWhatWouldNotArriveWhole) {
  struct Case {
    const char* name;
    std::string message;
    Code code;
    int errorNumber;
  };
  const Case cases[] = {
      {"over the limit", std::string(kMax + 1, 'm'), Code::MessageTooLarge, 0},
      {"empty", "", Code::System, EINVAL},
      {"holds a newline", "one\ntwo", Code::System, EINVAL},
  };
  UnixSocketServer server(path);
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = UnixSocketClient::send(c.message, path);
    const auto exchanged = UnixSocketClient::exchange(c.message, path, 1.0);
    ASSERT_FALSE(sent.ok());
    ASSERT_FALSE(exchanged.ok());
    // Both calls must refuse a message in the same way, with the same code and number, so that a
    // caller can treat them alike.
    for (const UnixSocketError& e : {sent.error(), exchanged.error()}) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.errorNumber, c.errorNumber);
    }
  }
  // Nothing arrived, not even a first part of a refused message: the check comes before any line
  // is handed to the server.
  EXPECT_TRUE(inbox.lines().empty());
  // The error carries 0 as its own number, so the 40 comes from the case and not from a system
  // call.
  EXPECT_EQ((UnixSocketError{Code::MessageTooLarge, 0, {}}.logNumber()), 40);

  // The largest message goes through whole.
  ASSERT_TRUE(UnixSocketClient::send(std::string(kMax, 'm'), path).ok());
  const auto lines = inbox.waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(kMax, 'm'));
}

TEST_F(UnixSocketServerTest, ErrorsShowTheirCaseName) {
  // The number is shown for System alone; the other cases have nothing more to tell than their
  // name.
  EXPECT_EQ((UnixSocketError{Code::System, 13, "x"}.description()), "system(13)");
  EXPECT_EQ((UnixSocketError{Code::InvalidPath, 0, "x"}.description()), "invalidPath");
  EXPECT_EQ((UnixSocketError{Code::AlreadyListening, 0, "x"}.description()), "alreadyListening");
  EXPECT_EQ((UnixSocketError{Code::MessageTooLarge, 0, "x"}.description()), "messageTooLarge");
  // For System the logged number is the error number itself, unlike the fixed numbers checked
  // above for MessageTooLarge and AlreadyListening.
  EXPECT_EQ((UnixSocketError{Code::System, 111, "x"}.logNumber()), 111);
}

TEST_F(UnixSocketServerTest, ASilentPeerIsTimedOutAndCannotHoldTheServer) {
  // One worker only, so the silent peer holds the whole server until its
  // read time-out ends it.
  UnixSocketServer server(path, UnixSocketServer::Limits{.readTimeoutSeconds = 0.1, .maxConcurrentConnections = 1});
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  const int silent = connectRaw(path);
  ASSERT_GE(silent, 0);
  const int partial = connectRaw(path);
  ASSERT_GE(partial, 0);
  // A line cut off by the time-out is dropped, whereas one ended by the peer closing its side is
  // delivered. This peer keeps its side open, so its bytes must not reach the inbox.
  writeRaw(partial, "half a li");  // then nothing: not a line

  // The send succeeds while the server is still busy, because the kernel takes the connection and
  // the bytes. The line is handled after the earlier peers have timed out, 0.1 seconds being the
  // limit set above.
  ASSERT_TRUE(UnixSocketClient::send("served anyway", path).ok());
  EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"served anyway"});
  EXPECT_EQ(readUntilClosed(silent), "");
  EXPECT_EQ(readUntilClosed(partial), "");
  ::close(silent);
  ::close(partial);
  EXPECT_EQ(inbox.lines(), std::vector<std::string>{"served anyway"});
}

// A line that arrived in time is served even when the loop reaches it only
// after its peer's time-out, here because another line's handler was slow.
TEST_F(UnixSocketServerTest, ALineThatArrivedInTimeOutlivesALateLoop) {
  constexpr double kTimeout = 1.0;
  // Declared before the server and so destroyed after it, because the handler holds references to
  // all of them.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  UnixSocketServer server(path, UnixSocketServer::Limits{.readTimeoutSeconds = kTimeout});
  // No rule for held lines is passed to this server, so the slow handler runs on the loop itself
  // and keeps it from looking at other connections.
  ASSERT_TRUE(server.start([&](std::string_view line) -> std::optional<std::string> {
                    if (line == "slow") {
                      entered.set_value();
                      // The limit frees the server if an assertion ends the test before the
                      // release.
                      released.wait_for(std::chrono::seconds(20));
                    } else {
                      inbox.add(line);
                    }
                    return std::nullopt;
                  })
                  .ok());
  // Accepted before the slow line, so its time runs out while that one's
  // handler holds the loop.
  const int late = connectRaw(path);
  ASSERT_GE(late, 0);
  writeRaw(late, "first half, ");
  auto slow = std::async(std::launch::async, [&] { return UnixSocketClient::send("slow", path); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto enteredAt = std::chrono::steady_clock::now();
  // Sent right after the slow handler was entered, so the bytes lie in the socket before the
  // peer's time is up, though the loop cannot read them yet.
  writeRaw(late, "second half\n");
  // The peer's time runs out while the loop is still held.
  while (std::chrono::steady_clock::now() < enteredAt + std::chrono::duration<double>(2 * kTimeout)) {
    std::this_thread::yield();
  }
  release.set_value();
  // The two writes come out as one line. The slow line is not recorded, so this is the whole
  // content of the inbox.
  EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"first half, second half"});
  EXPECT_EQ(readUntilClosed(late), "");
  ::close(late);
  EXPECT_TRUE(slow.get().ok());
}

TEST_F(UnixSocketServerTest, ABlockedHandlerHoldsOnlyItsOwnConnection) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The third argument tells which lines may take long. An "approval" is then handled away from
  // the loop, so its handler can block while other connections are served.
  UnixSocketServer server(path, UnixSocketServer::Limits{},
                          [](std::string_view line) { return line == "approval"; });
  ASSERT_TRUE(server.start([&](std::string_view line) -> std::optional<std::string> {
                    if (line == "approval") {
                      // A promise can be set once, so the test may send a single approval; a
                      // second one would throw here.
                      entered.set_value();
                      released.wait_for(std::chrono::seconds(20));
                      return std::string("decided");
                    }
                    // The exception must stay inside the server. The client sees its connection
                    // closed without a reply, which counts as success with no value.
                    if (line == "throw") throw std::runtime_error("handler bug");
                    inbox.add(line);
                    return std::nullopt;
                  })
                  .ok());
  // Runs on its own thread, since the exchange does not return before the handler is released
  // further down.
  auto waiting = std::async(std::launch::async, [&] { return UnixSocketClient::exchange("approval", path, 20.0); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Other connections go on, a throwing handler only loses its reply, and a
  // stop leaves the blocked connection to finish.
  const auto thrown = UnixSocketClient::exchange("throw", path, 10.0);
  ASSERT_TRUE(thrown.ok());
  EXPECT_FALSE(thrown.value().has_value());
  ASSERT_TRUE(UnixSocketClient::send("meanwhile", path).ok());
  EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"meanwhile"});
  // The stop has to return while the approval is still held: the release comes after it on this
  // same thread. The reply must nevertheless reach the waiting client afterwards.
  server.stop();
  release.set_value();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto reply = waiting.get();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), std::optional<std::string>("decided"));
}

// A held exchange whose line came in two parts (so the server waited for
// the rest) and whose peer hangs up while the handler still decides: the
// server waits quietly for the handler instead of turning over and over.
TEST_F(UnixSocketServerTest, APeerThatHangsUpOnAHeldExchangeLeavesTheServerQuiet) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  UnixSocketServer server(path, UnixSocketServer::Limits{},
                          [](std::string_view line) { return line == "approval"; });
  ASSERT_TRUE(server.start([&](std::string_view) -> std::optional<std::string> {
                    entered.set_value();
                    released.wait_for(std::chrono::seconds(20));
                    return std::string("decided");
                  })
                  .ok());
  const int fd = connectRaw(path);
  ASSERT_GE(fd, 0);
  // The first part alone matches no rule. Not until "oval" and the newline have joined it does the
  // line become "approval" and turn into a held exchange.
  writeRaw(fd, "appr");
  // The server has read the first part once none of it is queued for it.
  const auto readAll = [fd] {
    // Starts at -1, so a zero has to come from the kernel. SIOCOUTQ gives the bytes written here
    // that the other side has not read yet.
    int queued = -1;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
  };
  // Polls for up to 2000 rounds of at least 1 ms. The check after the loop decides, so running out
  // of rounds fails the test instead of sending the second part too early.
  for (int round = 0; round < 2000 && !readAll(); ++round) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(readAll());
  writeRaw(fd, "oval\n");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ::close(fd);

  // Processor time of the whole process, over all its threads. Waiting costs next to nothing here,
  // while a loop that spins shows up almost in full.
  const auto cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto before = cpu();
  // Serves as a sleep of one second and also confirms that the handler is still held during the
  // measurement.
  EXPECT_EQ(released.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
  release.set_value();
  // A thread spinning for the whole second would use about 1000 ms. A limit of 300 is well below
  // that and leaves room for other work in the process.
  EXPECT_LT(spent.count(), 300) << "the process turned over for " << spent.count() << " ms of the second it waited";
  EXPECT_TRUE(server.isHealthy());
}

TEST_F(UnixSocketServerTest, HeldApprovalsAtTheirCapNeverDelayAnOrdinaryEvent) {
  constexpr int kCap = 16;
  // Guards holding, which up to kCap handlers raise at the same time, each on a thread other than
  // the one that waits for the count.
  std::mutex mu;
  std::condition_variable changed;
  int holding = 0;
  std::promise<void> release;
  // A shared future lets all the held handlers wait for the one promise, so a single release frees
  // them together.
  std::shared_future<void> released = release.get_future().share();
  UnixSocketServer server(path, UnixSocketServer::Limits{},
                          [](std::string_view line) { return line.starts_with("approval"); });
  // Ties the constant to the server's default. If the default changed, the numbers below would no
  // longer fill the slots exactly.
  ASSERT_EQ(UnixSocketServer::Limits{}.maxHeldExchanges, kCap);
  ASSERT_TRUE(server.start([&](std::string_view line) -> std::optional<std::string> {
                    if (!line.starts_with("approval")) {
                      inbox.add(line);
                      return std::nullopt;
                    }
                    {
                      std::lock_guard lock(mu);
                      ++holding;
                    }
                    changed.notify_all();
                    released.wait_for(std::chrono::seconds(20));
                    // The line is part of the answer, so a reply sent to the wrong connection is
                    // noticed.
                    return std::string("decided ") + std::string(line);
                  })
                  .ok());
  std::vector<std::future<Result<std::optional<std::string>, UnixSocketError>>> held;
  for (int i = 0; i < kCap; ++i) {
    // i is captured by value, because the loop changes it while the task is starting.
    held.push_back(std::async(std::launch::async, [&, i] {
      return UnixSocketClient::exchange("approval " + std::to_string(i), path, 20.0);
    }));
  }
  {
    std::unique_lock lock(mu);
    // All 16 handlers must be inside before the next approval goes out, or that one could take a
    // free slot and be held as well.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return holding == kCap; }));
  }

  // One more approval is closed unanswered at once; ordinary events still
  // arrive while every held slot is taken.
  const auto refused = UnixSocketClient::exchange("approval over the cap", path, 20.0);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value().has_value());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(UnixSocketClient::send("event " + std::to_string(i), path).ok());
  EXPECT_EQ(inbox.waitFor(100).size(), 100u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(holding, kCap) << "the refused approval must never reach the handler";
  }

  release.set_value();
  // Each client gets the answer to its own line, although all of them were released at the same
  // moment.
  for (int i = 0; i < kCap; ++i) {
    ASSERT_EQ(held[static_cast<std::size_t>(i)].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto reply = held[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(), std::optional<std::string>("decided approval " + std::to_string(i)));
  }
}

TEST_F(UnixSocketServerTest, StopRemovesTheFileFirstThenServesEveryQueuedConnection) {
  // The gate holds the server's thread, so the lines sent meanwhile wait in
  // the listen backlog when the stop begins. It arrives on a connection
  // already accepted (accepted before the marker, which is handled first),
  // so nothing but the stop's drain accepts the lines behind it.
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  UnixSocketServer server(path);
  ASSERT_TRUE(server.start([&](std::string_view line) -> std::optional<std::string> {
                    if (line == "gate") {
                      entered.set_value();
                      opened.wait_for(std::chrono::seconds(20));
                    }
                    inbox.add(line);
                    return std::nullopt;
                  })
                  .ok());
  const int gate = connectRaw(path);
  ASSERT_GE(gate, 0);
  // Without the newline the line is not complete, so the connection is accepted but its handler
  // does not run yet. Once the marker has been handled, the newline sets off the gate.
  writeRaw(gate, "gate");
  ASSERT_TRUE(UnixSocketClient::send("marker", path).ok());
  ASSERT_EQ(inbox.waitFor(1), std::vector<std::string>{"marker"});
  writeRaw(gate, "\n");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  constexpr int kQueued = 20;
  // These succeed although the server's thread is held: the kernel finishes the connect and takes
  // the bytes without an accept. The client has thus reported 20 lines as sent before the server
  // has seen any of them.
  for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(UnixSocketClient::send("queued " + std::to_string(i), path).ok());

  // Runs on its own thread, so that this one can watch the file disappear and then open the gate.
  auto stopping = std::async(std::launch::async, [&] { server.stop(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(std::filesystem::exists(path)) << "the file goes before anything waits";
  const auto late = UnixSocketClient::send("late", path);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().errorNumber, ENOENT) << "a new helper is told there is no application";

  open.set_value();
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ::close(gate);
  // The 20 queued lines, the marker and the gate make 22.
  const auto lines = inbox.waitFor(kQueued + 2);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kQueued + 2)) << "a line reported sent was lost at the stop";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "late"), 0);
}

TEST_F(UnixSocketServerTest, HealthFollowsTheSocketFile) {
  UnixSocketServer server(path);
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  ASSERT_TRUE(server.isHealthy());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(server.isHealthy());

  // Someone else's file now at the path survives our stop.
  std::ofstream(path) << "replacement";
  // A file is at the path again, but the server is still unhealthy: it must compare the file with
  // the one it made, not just look whether something exists.
  EXPECT_FALSE(server.isHealthy());
  server.stop();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(UnixSocketServerTest, AnAcceptLoopThatEndsOnItsOwnMakesTheServerUnhealthy) {
  UnixSocketServer server(path);
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  // The test needs the server's own descriptor in order to shut the listener down, and finds it
  // through the path.
  const int listening = listeningDescriptorOf(path);
  ASSERT_GE(listening, 0);
  // A shut-down listener reports a hang-up: the loop ends, though the
  // descriptor stays open and the file keeps its identity.
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  // The loop notices the hang-up on its own thread, a moment after the shutdown, so the change in
  // health is polled for with a limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.isHealthy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(server.isHealthy());

  server.stop();
  // The stop clears away the ended loop, and a new start on the same object serves again.
  ASSERT_TRUE(server.start(inbox.handler()).ok());
  EXPECT_TRUE(server.isHealthy());
}

TEST_F(UnixSocketServerTest, NoSocketOrWakeDescriptorLeaksIntoChildProcesses) {
  // Filled by the handler and read after the exchange has returned its reply. The reply is sent
  // after the handler is done, so no lock is needed.
  std::vector<std::string> leaking;
  UnixSocketServer server(path);
  ASSERT_TRUE(server.start([&](std::string_view) -> std::optional<std::string> {
                    // Here the listener, the accepted connection, the wake-up
                    // descriptor and the client's socket are all open.
                    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                      std::error_code ignored;
                      const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
                      // Event and polling descriptors appear as anon_inode links. Ordinary files
                      // and pipes that the test program itself holds open are passed over.
                      if (target.rfind("socket:", 0) != 0 && target.rfind("anon_inode:", 0) != 0) continue;
                      const int fd = std::stoi(entry.path().filename().string());
                      const int flags = ::fcntl(fd, F_GETFD);
                      // A descriptor closed since it was listed makes fcntl return -1, and is then
                      // left out.
                      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) leaking.push_back(target);
                    }
                    return std::string("done");
                  })
                  .ok());
  const auto reply = UnixSocketClient::exchange("look", path, 10.0);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply.value(), std::optional<std::string>("done"));
  // The message is put together on failure alone, so front() is not called on an empty list.
  EXPECT_TRUE(leaking.empty()) << leaking.front();
}

TEST_F(UnixSocketServerTest, APeerOfAnotherUserIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  UnixSocketServer server(path);
  // If the line were handled, the peer would be sent this reply, and the child would report it as
  // exit code 12.
  ASSERT_TRUE(server.start(inbox.handler("secret")).ok());
  // Open the way for the other user, so only the peer check stands between.
  for (std::filesystem::path p = home.paths().runDirectory(); p.string().size() >= home.path().size();
       p = p.parent_path()) {
    ::chmod(p.c_str(), 0711);
  }
  ::chmod(path.c_str(), 0666);

  // The line and the address are built before the fork, since filling a string may allocate
  // memory, which is not allowed in the child of a process with threads.
  const std::string line = "from another user\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, because once root is given up the process may no longer
  // change its group.
  if (child == 0) {
    // Only async-signal-safe calls here: the test process has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The modes opened above let the connect through, so a failure here (11) means that the test
    // did not get as far as the server's check of the peer.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);  // may already be closed
    char reply[16];
    // Both an orderly close (0) and a reset (-1) pass; receiving any byte does not.
    const ssize_t n = ::read(fd, reply, sizeof reply);
    ::_exit(n > 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop to the other user, 11: no connect, 12: got a reply";

  // The server goes on serving its own user, and the exact comparison below shows that the other
  // user's line never reached the handler.
  ASSERT_TRUE(UnixSocketClient::send("from us", path).ok());
  EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"from us"});
}

TEST_F(UnixSocketServerTest, ManyConcurrentClientsEachLineHandedOnceAndWhole) {
  constexpr int kClients = 200;
  constexpr int kLinesEach = 40;
  // Lines of many sizes, several of them longer than one read, each made
  // from its own id so a torn or mixed line cannot pass.
  const auto lineFor = [](int client, int index) {
    const std::string id = std::to_string(client) + ":" + std::to_string(index) + ":";
    // Gives lengths from 16 to 20015. For client 3 and index 1: 23757 + 104729 = 128486, the
    // remainder by 20000 is 8486, and the length is 8502. The longest id, "199:39:", has 7 bytes,
    // so it always fits whole.
    const std::size_t length = 16 + static_cast<std::size_t>((client * 7919 + index * 104729) % 20000);
    std::string line = id;
    while (line.size() < length) line += static_cast<char>('a' + (line.size() + static_cast<std::size_t>(client)) % 26);
    return line;
  };
  std::mutex mu;
  std::map<std::string, int> seen;
  std::atomic<int> calls{0};
  UnixSocketServer server(path);
  ASSERT_TRUE(server.start([&](std::string_view line) -> std::optional<std::string> {
                    {
                      std::lock_guard lock(mu);
                      ++seen[std::string(line)];
                    }
                    // Counted after the line is stored, so once the count reaches the total, the
                    // map already holds the lines counted.
                    ++calls;
                    return std::nullopt;
                  })
                  .ok());

  // The client threads just count their failures; the check is made on the test's thread after the
  // join.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kLinesEach; ++i) {
        if (!UnixSocketClient::send(lineFor(c, i), path).ok()) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  // A send returns once its line is in the socket, before the server has
  // read it: wait for the handler to catch up (the deadline is only against
  // a hang; a sanitizer build on a loaded machine takes minutes), then stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (calls.load() < kClients * kLinesEach && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  server.stop();

  EXPECT_EQ(failures.load(), 0);
  std::lock_guard lock(mu);
  // 200 clients with 40 lines each make 8000 different lines. A torn or mixed line would be a key
  // of its own and leave its true line missing.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients * kLinesEach));
  // The expected lines are built again and looked up. Counting the misses gives one message at the
  // end instead of up to 8000.
  int wrong = 0;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kLinesEach; ++i) {
      const auto it = seen.find(lineFor(c, i));
      if (it == seen.end() || it->second != 1) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "lines missing, torn or handed on twice";
}

}  // namespace
}  // namespace velmoran::intake
