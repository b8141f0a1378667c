#include "intake/unix_socket_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "intake/unix_socket_io.h"
#include "intake/unix_socket_limits.h"
#include "platform/app_paths.h"
#include "platform/private_files.h"

namespace velmoran::intake {

namespace {

using Code = UnixSocketError::Code;
using Handler = UnixSocketServer::MessageHandler;
using BlockingLineTest = UnixSocketServer::BlockingLineTest;
using Steady = std::chrono::steady_clock;

constexpr int kListenBacklog = 32;
// Out of descriptors or memory, accepting pauses this long instead of
// spinning on a listener that stays readable.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
// One read takes a whole typical line; longer ones take a few.
constexpr std::size_t kReadChunkBytes = 65536;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the socket file at `path`, without following a link; none
// when nothing is there, it is not a socket, or it cannot be looked at.
std::optional<FileIdentity> socketIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The socket's folder exists, is ours and is 0700, whatever mode it had.
Result<void, UnixSocketError> preparePrivateFolder(const std::string& folder) {
  if (auto made = PrivateFiles::ensureDirectory(folder); !made.ok()) {
    return Err(socketSystemError(made.error().errorNumber != 0 ? made.error().errorNumber : EIO,
                                 "create " + folder));
  }
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Err(socketSystemError(errno, "open " + folder));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Err(socketSystemError(errno, "fstat " + folder));
  if (st.st_uid != ::geteuid()) return Err(socketSystemError(EPERM, "folder of another user: " + folder));
  if (::fchmod(dir.get(), 0700) != 0) return Err(socketSystemError(errno, "chmod " + folder));
  return {};
}

// The ".lock" file beside the socket, locked exclusively while the socket
// file is inspected, created or removed. Closing the descriptor unlocks it;
// the file itself stays for the next start or stop.
Result<UniqueFd, UnixSocketError> takeLockFile(const std::string& socketPath) {
  const std::string path = socketPath + ".lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return Err(socketSystemError(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(socketSystemError(errno, "fstat " + path));
  if (!S_ISREG(st.st_mode)) return Err(socketSystemError(EINVAL, "lock file is not a regular file: " + path));
  if (st.st_uid != ::geteuid()) return Err(socketSystemError(EPERM, "lock file of another user: " + path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Err(socketSystemError(errno, "flock " + path));
  return fd;
}

bool descriptorIsListeningUnixSocket(int fd) {
  if (::fcntl(fd, F_GETFD) == -1) return false;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

// Counts the threads a server started that still run (its loops and held
// exchanges), so the server's destruction can wait for the last of them.
// Shared with those threads.
class RunningThreads {
 public:
  void enter() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  void waitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable idle_;
  int count_ = 0;
};

// Starts `body` on a detached thread counted in `running`. False when no
// thread could be made; `body` then never runs.
template <typename Body>
bool startCounted(const std::shared_ptr<RunningThreads>& running, Body body) {
  running->enter();
  try {
    std::thread([running, body = std::move(body)]() mutable {
      body();
      // Whatever the body holds goes before the count does, so nothing of
      // the server's outlives its destruction.
      { [[maybe_unused]] auto done = std::move(body); }
      running->leave();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    running->leave();
    return false;
  }
}

struct Settings {
  Steady::duration readTimeout;
  std::size_t maxConnections;
  int maxHeld;
};

// The loop of one started server: an epoll set over the listening socket,
// a wake-up eventfd and the connections being read or answered. Runs on a
// thread of its own; shared with the server (to ask for the drain, read
// its health) and with its held-exchange workers.
class ServeLoop : public std::enable_shared_from_this<ServeLoop> {
 public:
  ServeLoop(int listener, UniqueFd epoll, UniqueFd wake, Settings settings, std::shared_ptr<const Handler> handler,
            std::shared_ptr<const BlockingLineTest> mayBlock, std::shared_ptr<RunningThreads> running)
      : listener_(listener), epoll_(std::move(epoll)), wake_(std::move(wake)), settings_(settings),
        handler_(std::move(handler)), mayBlock_(std::move(mayBlock)), running_(std::move(running)),
        scratch_(kReadChunkBytes) {}

  // Registers the listener and the wake-up descriptor; the errno of a
  // failure, or 0.
  int prepare() {
    if (add(listener_, kListenerTag, EPOLLIN) != 0 || add(wake_.get(), kWakeTag, EPOLLIN) != 0) return errno;
    return 0;
  }

  void run();

  // Server side, after the listener was shut for reading: the loop accepts
  // what is still queued and lets go of the listener; returns once it has,
  // so the caller may close it. Never call it from the loop's thread.
  void drainAndWait() {
    {
      std::lock_guard lock(statusMu_);
      drainRequested_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);  // a full counter still wakes the loop
    std::unique_lock lock(statusMu_);
    drainedChanged_.wait(lock, [&] { return drained_; });
  }

  // False once the listener failed or the loop ended without being asked.
  bool healthy() const {
    std::lock_guard lock(statusMu_);
    return !ended_;
  }

 private:
  static constexpr std::uint64_t kWakeTag = 0;
  static constexpr std::uint64_t kListenerTag = 1;

  struct Connection {
    UniqueFd fd;
    LineFraming request;
    std::string reply;  // with its newline
    std::size_t sent = 0;
    bool replying = false;
    Steady::time_point deadline;
    bool deadlineQueued = false;
    std::uint64_t id = 0;  // 0 until registered with epoll
    std::uint32_t events = 0;
  };

  enum class Step { Complete, Waiting, Failed };

  int add(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  }

  int modify(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
  }

  void acceptQueued(bool draining);
  // Without `mayWait`, a connection that would have to wait is closed.
  void serve(Connection connection, bool mayWait = true);
  void park(Connection connection, std::uint32_t events);
  void resume(std::uint64_t id);
  Step readSome(Connection& connection);
  Step writeSome(Connection& connection);
  bool answer(Connection& connection);
  void hold(UniqueFd connection, std::string line);
  std::optional<std::string> callHandler(std::string_view line) const;
  bool lineMayBlock(std::string_view line) const;
  void setAccepting(bool on);
  void listenerFailed();
  void drain();
  void expire(Steady::time_point now);
  int waitMillis(Steady::time_point now) const;
  void finish(bool ended);

  const int listener_;  // owned by the server, which closes it only after drainAndWait
  const UniqueFd epoll_;
  const UniqueFd wake_;
  const Settings settings_;
  const std::shared_ptr<const Handler> handler_;
  const std::shared_ptr<const BlockingLineTest> mayBlock_;  // none: every line is ordinary
  const std::shared_ptr<RunningThreads> running_;

  // Touched only on the loop's thread.
  std::vector<char> scratch_;
  std::unordered_map<std::uint64_t, Connection> open_;
  // Every deadline is now + the same time-out when it is set, so the queue
  // is in order; an entry whose connection went or got a later deadline is
  // skipped when it comes up.
  std::deque<std::pair<Steady::time_point, std::uint64_t>> deadlines_;
  std::uint64_t nextId_ = 2;
  bool accepting_ = true;
  bool listenerGone_ = false;  // failed or drained: never accepted on again
  std::optional<Steady::time_point> resumeAcceptingAt_;

  std::atomic<int> held_{0};  // held exchanges running; their workers count down

  mutable std::mutex statusMu_;  // guards the three flags below
  std::condition_variable drainedChanged_;
  bool drainRequested_ = false;
  bool drained_ = false;
  bool ended_ = false;
};

void ServeLoop::run() {
  epoll_event events[64];
  while (!(listenerGone_ && drained_ && open_.empty())) {
    const int ready = ::epoll_wait(epoll_.get(), events, 64, waitMillis(Steady::now()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      finish(/*ended=*/true);
      return;
    }
    // A drain goes first, so nothing reported with it is accepted the
    // ordinary way after the listener was given up.
    bool drainNow = false;
    {
      std::lock_guard lock(statusMu_);
      drainNow = drainRequested_ && !drained_;
    }
    if (drainNow) drain();
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        std::uint64_t count = 0;
        (void)::read(wake_.get(), &count, sizeof count);  // only resets the counter
      } else if (tag == kListenerTag) {
        if (listenerGone_) continue;
        if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
          listenerFailed();
        } else {
          acceptQueued(/*draining=*/false);
        }
      } else {
        resume(tag);
      }
    }
    const auto now = Steady::now();
    expire(now);
    if (resumeAcceptingAt_ && *resumeAcceptingAt_ <= now) resumeAcceptingAt_.reset();
    if (!accepting_ && !listenerGone_ && !resumeAcceptingAt_ && open_.size() < settings_.maxConnections) {
      setAccepting(true);
    }
  }
  finish(/*ended=*/false);
}

void ServeLoop::finish(bool ended) {
  open_.clear();
  std::lock_guard lock(statusMu_);
  if (ended || !drainRequested_) ended_ = true;
  drained_ = true;
  drainedChanged_.notify_all();
}

// Accepts until nothing is queued, reading each connection at once: most
// peers have written their line before they are accepted. Outside a drain,
// stops at the connection cap.
void ServeLoop::acceptQueued(bool draining) {
  while (draining || open_.size() < settings_.maxConnections) {
    UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EAGAIN:
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          if (draining) return;  // what stays queued is lost with the listener; nothing else frees a slot now
          resumeAcceptingAt_ = Steady::now() + kAcceptBackOff;
          setAccepting(false);
          return;
        default:
          if (!draining) listenerFailed();
          return;
      }
    }
    // Only our own user may talk to the application; anyone else is closed
    // unread.
    if (peerUserId(connection.get()) != ::geteuid()) continue;
    Connection c;
    c.fd = std::move(connection);
    c.deadline = Steady::now() + settings_.readTimeout;
    serve(std::move(c));
  }
  setAccepting(false);
}

// Moves a connection on as far as it goes without waiting: reads its line,
// answers it, writes the reply. What must wait for the peer is parked.
void ServeLoop::serve(Connection connection, bool mayWait) {
  if (!connection.replying) {
    switch (readSome(connection)) {
      case Step::Failed:
        return;  // closes unanswered
      case Step::Waiting:
        if (mayWait) park(std::move(connection), EPOLLIN);
        return;  // otherwise its time is up: closes it unanswered
      case Step::Complete:
        if (!answer(connection)) return;
        // A reply has a time-out of its own from here on.
        mayWait = true;
        break;
    }
  }
  if (writeSome(connection) == Step::Waiting && mayWait) park(std::move(connection), EPOLLOUT);
}

void ServeLoop::park(Connection connection, std::uint32_t events) {
  const int fd = connection.fd.get();
  if (connection.id == 0) {
    connection.id = nextId_++;
    if (add(fd, connection.id, events) != 0) return;  // cannot wait for it: close it
  } else if (connection.events != events && modify(fd, connection.id, events) != 0) {
    return;
  }
  connection.events = events;
  if (!connection.deadlineQueued) {
    deadlines_.emplace_back(connection.deadline, connection.id);
    connection.deadlineQueued = true;
  }
  const std::uint64_t id = connection.id;
  open_.insert_or_assign(id, std::move(connection));
}

void ServeLoop::resume(std::uint64_t id) {
  auto found = open_.find(id);
  if (found == open_.end()) return;  // closed earlier in this round
  Connection connection = std::move(found->second);
  open_.erase(found);
  serve(std::move(connection));
}

// Reads what has arrived, up to the end of the line.
ServeLoop::Step ServeLoop::readSome(Connection& connection) {
  LineFraming& request = connection.request;
  while (request.state() == LineFraming::State::More) {
    const ssize_t n = ::read(connection.fd.get(), scratch_.data(), scratch_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Step::Waiting : Step::Failed;
    }
    if (n == 0) {
      request.end();
    } else {
      request.add(std::string_view(scratch_.data(), static_cast<std::size_t>(n)));
    }
  }
  return request.state() == LineFraming::State::Complete ? Step::Complete : Step::Failed;
}

ServeLoop::Step ServeLoop::writeSome(Connection& connection) {
  const std::string& reply = connection.reply;
  while (connection.sent < reply.size()) {
    const ssize_t n = ::send(connection.fd.get(), reply.data() + connection.sent, reply.size() - connection.sent,
                             MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A peer that has gone loses only its reply.
      return errno == EAGAIN ? Step::Waiting : Step::Failed;
    }
    connection.sent += static_cast<std::size_t>(n);
  }
  return Step::Complete;
}

// Hands a complete line to the handler. True when `connection` now holds a
// reply to send; false when it is done with here (no reply, or handed to a
// worker).
bool ServeLoop::answer(Connection& connection) {
  std::string line = std::move(connection.request.line());
  if (lineMayBlock(line)) {
    // A connection that waited for its line is in the set; its worker keeps
    // it open, and a peer that hangs up meanwhile would wake this loop at
    // every round until the worker ends.
    if (connection.id != 0) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
    hold(std::move(connection.fd), std::move(line));
    return false;
  }
  auto reply = callHandler(line);
  if (!reply || reply->size() > kMaxSocketMessageBytes) return false;
  connection.reply = std::move(*reply);
  connection.reply.push_back('\n');
  connection.replying = true;
  // The peer gets a time-out of its own to take the reply.
  connection.deadline = Steady::now() + settings_.readTimeout;
  connection.deadlineQueued = false;
  return true;
}

// Serves a line whose handler may block on a worker of its own, or closes
// it unanswered when the held exchanges are at their cap.
void ServeLoop::hold(UniqueFd connection, std::string line) {
  if (held_.load() >= settings_.maxHeld) return;
  ++held_;
  const bool started = startCounted(
      running_, [self = shared_from_this(), fd = std::move(connection), line = std::move(line)]() mutable {
        // Blocking from here on, with a send time-out so a peer that stops
        // reading cannot hold the worker with our reply.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(self->settings_.readTimeout);
        const timeval sendTimeout{static_cast<time_t>(timeout.count() / 1'000'000),
                                  static_cast<suseconds_t>(timeout.count() % 1'000'000)};
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);  // best effort
        const auto reply = self->callHandler(line);
        if (reply && reply->size() <= kMaxSocketMessageBytes) {
          (void)writeLine(fd.get(), *reply);  // a peer that has gone loses only its reply
        }
        fd.reset();  // the peer sees the end before the slot is free again
        --self->held_;
      });
  if (!started) --held_;  // the connection closed with the lambda: no reply
}

std::optional<std::string> ServeLoop::callHandler(std::string_view line) const {
  try {
    return (*handler_)(line);
  } catch (...) {
    // A handler's exception must not end the process from the server's
    // thread; the peer gets no reply, as when the handler has none.
    return std::nullopt;
  }
}

bool ServeLoop::lineMayBlock(std::string_view line) const {
  if (!mayBlock_ || !*mayBlock_) return false;
  try {
    return (*mayBlock_)(line);
  } catch (...) {
    return true;  // unsure: a worker is the side that cannot stall everyone
  }
}

void ServeLoop::setAccepting(bool on) {
  if (accepting_ == on || listenerGone_) return;
  if (modify(listener_, kListenerTag, on ? std::uint32_t{EPOLLIN} : 0u) == 0) accepting_ = on;
}

// The listener reported an error or a hang-up: no connection will come
// again. What is open is still served; the server reports itself unhealthy
// so its supervisor restarts it.
void ServeLoop::listenerFailed() {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_, nullptr);
  listenerGone_ = true;
  accepting_ = false;
  std::lock_guard lock(statusMu_);
  ended_ = true;
}

void ServeLoop::drain() {
  if (!listenerGone_) acceptQueued(/*draining=*/true);
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_, nullptr);  // may be gone already
  listenerGone_ = true;
  accepting_ = false;
  std::lock_guard lock(statusMu_);
  drained_ = true;
  drainedChanged_.notify_all();
}

void ServeLoop::expire(Steady::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto found = open_.find(deadlines_.front().second);
    deadlines_.pop_front();
    if (found == open_.end() || found->second.deadline > now) continue;
    Connection connection = std::move(found->second);
    open_.erase(found);
    // What the peer sent in time may not have been read yet when this loop
    // fell behind (a slow handler, a loaded machine): take it first, and
    // close only a peer that still owes us bytes or will not take ours.
    serve(std::move(connection), /*mayWait=*/false);
  }
}

// Until the next deadline or the end of an accept back-off; -1 without
// either. Rounded up, so a wait never ends just short and spins.
int ServeLoop::waitMillis(Steady::time_point now) const {
  std::optional<Steady::time_point> next = resumeAcceptingAt_;
  if (!deadlines_.empty() && (!next || deadlines_.front().first < *next)) next = deadlines_.front().first;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, 3'600'000));
}

}  // namespace

struct UnixSocketServer::Impl {
  Impl(const std::string& path, Limits l, BlockingLineTest test)
      : socketPath(path), limits(l),
        mayBlock(std::make_shared<const BlockingLineTest>(std::move(test))) {}

  Result<void, UnixSocketError> start(MessageHandler onMessage);
  Result<void, UnixSocketError> clearThePath();
  bool isHealthy() const;
  void stop();

  const std::string socketPath;
  const Limits limits;
  const std::shared_ptr<const BlockingLineTest> mayBlock;
  const std::shared_ptr<RunningThreads> running = std::make_shared<RunningThreads>();

  std::mutex lifecycleMu;  // serialises start and stop

  mutable std::mutex mu;  // guards the fields below, read by isHealthy from any thread
  UniqueFd listener;
  std::optional<FileIdentity> boundIdentity;
  std::shared_ptr<ServeLoop> loop;
};

Result<void, UnixSocketError> UnixSocketServer::Impl::start(MessageHandler onMessage) {
  std::lock_guard lifecycle(lifecycleMu);
  {
    std::lock_guard lock(mu);
    if (listener.valid()) return {};
  }
  if (auto checked = checkSocketPath(socketPath); !checked.ok()) return checked;
  if (auto folder = preparePrivateFolder(AppPaths::parentOf(socketPath)); !folder.ok()) return folder;
  auto lockFile = takeLockFile(socketPath);
  if (!lockFile.ok()) return Err(lockFile.error());

  if (auto cleared = clearThePath(); !cleared.ok()) return cleared;

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return Err(socketSystemError(errno, "socket"));
  // Linux gives the new socket file the socket's own mode (less the umask),
  // so it is never wider than 0600, not even before the chmod below.
  (void)::fchmod(socket.get(), 0600);
  if (bindSocket(socket.get(), socketPath) != 0) return Err(socketSystemError(errno, "bind " + socketPath));
  const auto identity = socketIdentity(socketPath);
  if (!identity) return Err(socketError(Code::InvalidPath, "bound path is not a socket: " + socketPath));
  const auto failAfterBind = [&](int err, const char* what) -> Result<void, UnixSocketError> {
    if (socketIdentity(socketPath) == identity) ::unlink(socketPath.c_str());
    return Err(socketSystemError(err, std::string(what) + " " + socketPath));
  };
  if (::chmod(socketPath.c_str(), 0600) != 0) return failAfterBind(errno, "chmod");
  if (::listen(socket.get(), kListenBacklog) != 0) return failAfterBind(errno, "listen");
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return failAfterBind(errno, "epoll_create1");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return failAfterBind(errno, "eventfd");

  const Settings settings{
      std::chrono::duration_cast<Steady::duration>(
          std::chrono::duration<double>(std::max(0.0, limits.readTimeoutSeconds))),
      static_cast<std::size_t>(std::max(1, limits.maxConcurrentConnections)), std::max(0, limits.maxHeldExchanges)};
  auto serveLoop = std::make_shared<ServeLoop>(socket.get(), std::move(epoll), std::move(wake), settings,
                                               std::make_shared<const Handler>(std::move(onMessage)), mayBlock,
                                               running);
  if (const int err = serveLoop->prepare(); err != 0) return failAfterBind(err, "epoll_ctl");
  {
    std::lock_guard lock(mu);
    listener = std::move(socket);
    boundIdentity = identity;
    loop = serveLoop;
  }
  if (!startCounted(running, [serveLoop] { serveLoop->run(); })) {
    UniqueFd unused;
    {
      std::lock_guard lock(mu);
      unused = std::move(listener);
      boundIdentity.reset();
      loop.reset();
    }
    return failAfterBind(EAGAIN, "start the serving thread for");
  }
  return {};
}

// Makes the socket path free for our bind, or says why it cannot be: only a
// stale socket of our own user is removed.
Result<void, UnixSocketError> UnixSocketServer::Impl::clearThePath() {
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(socketSystemError(errno, "lstat " + socketPath));
  }
  if (!S_ISSOCK(st.st_mode)) return Err(socketError(Code::InvalidPath, "not a socket: " + socketPath));
  // Another user's socket is never ours to probe or remove.
  if (st.st_uid != ::geteuid()) return Err(socketError(Code::InvalidPath, "socket of another user: " + socketPath));
  const FileIdentity seen{st.st_dev, st.st_ino};
  // Non-blocking, so a live server with a full backlog answers EAGAIN
  // instead of holding this start.
  auto probe = connectSocket(socketPath, /*nonBlocking=*/true);
  if (probe.ok()) return Err(socketError(Code::AlreadyListening, "a server answers on " + socketPath));
  const int err = probe.error().errorNumber;
  if (err == EAGAIN) return Err(socketError(Code::AlreadyListening, "a busy server holds " + socketPath));
  if (err != ECONNREFUSED) return Err(probe.error());
  if (socketIdentity(socketPath) != seen) {
    return Err(socketError(Code::AlreadyListening, "the socket changed while inspected: " + socketPath));
  }
  if (::unlink(socketPath.c_str()) != 0) return Err(socketSystemError(errno, "unlink stale " + socketPath));
  return {};
}

bool UnixSocketServer::Impl::isHealthy() const {
  std::lock_guard lock(mu);
  if (!listener.valid() || !boundIdentity || !loop || !loop->healthy()) return false;
  if (socketIdentity(socketPath) != boundIdentity) return false;
  return descriptorIsListeningUnixSocket(listener.get());
}

void UnixSocketServer::Impl::stop() {
  std::lock_guard lifecycle(lifecycleMu);
  UniqueFd socket;
  std::optional<FileIdentity> identity;
  std::shared_ptr<ServeLoop> serveLoop;
  {
    std::lock_guard lock(mu);
    socket = std::move(listener);
    identity = boundIdentity;
    boundIdentity.reset();
    serveLoop = std::move(loop);
  }
  // First the file goes, so a new helper finds no application and says so.
  if (identity) {
    // Another process busy with the path (its lock held) keeps the file.
    if (auto lockFile = takeLockFile(socketPath); lockFile.ok() && socketIdentity(socketPath) == identity) {
      ::unlink(socketPath.c_str());
    }
  }
  if (!socket.valid()) return;
  // A helper that found the file just before is now refused, not queued
  // behind a listener about to close; what is queued already is still
  // accepted and served.
  ::shutdown(socket.get(), SHUT_RD);
  if (serveLoop) serveLoop->drainAndWait();
  socket.reset();
}

UnixSocketServer::UnixSocketServer(std::string socketPath) : UnixSocketServer(std::move(socketPath), Limits{}) {}

UnixSocketServer::UnixSocketServer(std::string socketPath, Limits limits, BlockingLineTest mayBlock)
    : socketPath_(std::move(socketPath)), impl_(std::make_unique<Impl>(socketPath_, limits, std::move(mayBlock))) {}

UnixSocketServer::~UnixSocketServer() {
  impl_->stop();
  impl_->running->waitIdle();
}

Result<void, UnixSocketError> UnixSocketServer::start(MessageHandler onMessage) {
  return impl_->start(std::move(onMessage));
}

bool UnixSocketServer::isHealthy() const { return impl_->isHealthy(); }

void UnixSocketServer::stop() { impl_->stop(); }

}  // namespace velmoran::intake
