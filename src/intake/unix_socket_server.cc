#include "intake/unix_socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "intake/unix_socket_io.h"
#include "platform/app_paths.h"
#include "platform/private_files.h"

namespace velmoran::intake {

namespace {

using Code = UnixSocketError::Code;
using Handler = UnixSocketServer::MessageHandler;

constexpr int kListenBacklog = 32;
// Bounds how long a loop whose wake-up was missed could outlive its stop.
constexpr int kAcceptPollMillis = 1000;
// How long an idle worker waits for another connection before it ends.
constexpr auto kWorkerIdleTime = std::chrono::seconds(10);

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

// Serves accepted connections: one worker per connection in flight, at most
// `maxConnections`; threads are made on demand and end after a while idle.
// Shared with its threads, so it lives until the last of them ends.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(int maxConnections, double readTimeoutSeconds)
      : maxConnections_(std::max(1, maxConnections)),
        readTimeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, readTimeoutSeconds)))) {}

  // Accept thread: blocks until one more connection may be taken; false once
  // `cancelled` is set (and wake() called).
  bool waitForSlot(const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return inFlight_ < maxConnections_ || cancelled.load(); });
    return !cancelled.load();
  }

  void wake() {
    { std::lock_guard lock(mu_); }  // orders the caller's flag before the waiter's check
    changed_.notify_all();
  }

  void serve(UniqueFd connection, std::shared_ptr<const Handler> handler) {
    std::unique_lock lock(mu_);
    jobs_.push_back(Job{std::move(connection), std::move(handler)});
    ++inFlight_;
    if (jobs_.size() > idle_ && threads_ < maxConnections_) {
      try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // Without a new thread the job waits for a busy worker; with no
        // worker at all nobody would ever take it, so drop it.
        if (threads_ == 0) {
          jobs_.pop_back();
          --inFlight_;
        }
      }
    }
    lock.unlock();
    workReady_.notify_one();
  }

  // Lets idle workers end and waits until every connection is served and
  // every thread is gone.
  void drain() {
    std::unique_lock lock(mu_);
    draining_ = true;
    workReady_.notify_all();
    changed_.wait(lock, [&] { return inFlight_ == 0 && threads_ == 0; });
  }

 private:
  struct Job {
    UniqueFd connection;
    std::shared_ptr<const Handler> handler;
  };

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      if (jobs_.empty()) {
        if (draining_) break;
        ++idle_;
        const bool woken = workReady_.wait_for(lock, kWorkerIdleTime, [&] { return !jobs_.empty() || draining_; });
        --idle_;
        if (!woken) break;
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      serveOne(job);
      job.connection.reset();  // the peer sees the end before the slot is reused
      lock.lock();
      --inFlight_;
      changed_.notify_all();
    }
    --threads_;
    changed_.notify_all();
  }

  void serveOne(const Job& job) const {
    const int fd = job.connection.get();
    // A peer that stops reading must not hold the worker with our reply.
    const auto sendTimeout = std::chrono::duration_cast<std::chrono::microseconds>(readTimeout_);
    const timeval timeout{static_cast<time_t>(sendTimeout.count() / 1'000'000),
                          static_cast<suseconds_t>(sendTimeout.count() % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);  // best effort: only bounds the reply

    const auto line = readLine(fd, std::chrono::steady_clock::now() + readTimeout_);
    if (!line) return;
    std::optional<std::string> reply;
    try {
      reply = (*job.handler)(*line);
    } catch (...) {
      // A handler's exception must not end the process from a worker thread;
      // the peer gets no reply, as when the handler has none.
      reply.reset();
    }
    if (reply && reply->size() <= UnixSocketServer::kMaxMessageBytes) {
      (void)writeLine(fd, *reply);  // a peer that has gone loses only its reply
    }
  }

  const int maxConnections_;
  const std::chrono::steady_clock::duration readTimeout_;
  std::mutex mu_;  // guards everything below
  std::condition_variable workReady_;  // jobs_ or draining_ changed
  std::condition_variable changed_;    // inFlight_ or threads_ went down
  std::deque<Job> jobs_;
  int inFlight_ = 0;  // accepted and not yet closed
  int threads_ = 0;
  std::size_t idle_ = 0;
  bool draining_ = false;
};

}  // namespace

struct UnixSocketServer::Impl {
  Impl(const std::string& path, Limits l)
      : socketPath(path), limits(l),
        pool(std::make_shared<ConnectionPool>(l.maxConcurrentConnections, l.readTimeoutSeconds)) {}

  Result<void, UnixSocketError> start(MessageHandler onMessage);
  Result<void, UnixSocketError> clearThePath();
  bool isHealthy() const;
  void stop();
  void acceptLoop(int fd, std::int64_t loopGeneration, std::shared_ptr<const Handler> handler);
  void endLoop(std::int64_t loopGeneration);

  const std::string socketPath;
  const Limits limits;
  const std::shared_ptr<ConnectionPool> pool;

  std::mutex lifecycleMu;  // serialises start, stop and the fields below it
  std::thread acceptThread;
  UniqueFd wakeFd;  // an eventfd that ends the accept loop's poll at once
  std::atomic<bool> stopLoop{false};

  mutable std::mutex mu;  // guards the fields below, shared with the accept loop
  int listeningFd = -1;
  std::optional<FileIdentity> boundIdentity;
  std::int64_t generation = 0;
  bool loopEnded = false;  // the current loop ended without a stop
};

Result<void, UnixSocketError> UnixSocketServer::Impl::start(MessageHandler onMessage) {
  std::lock_guard lifecycle(lifecycleMu);
  {
    std::lock_guard lock(mu);
    if (listeningFd >= 0) return {};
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
  if (!identity) return Err(socketError(Code::invalidPath, "bound path is not a socket: " + socketPath));
  const auto failAfterBind = [&](int err, const char* what) -> Result<void, UnixSocketError> {
    if (socketIdentity(socketPath) == identity) ::unlink(socketPath.c_str());
    return Err(socketSystemError(err, std::string(what) + " " + socketPath));
  };
  if (::chmod(socketPath.c_str(), 0600) != 0) return failAfterBind(errno, "chmod");
  if (::listen(socket.get(), kListenBacklog) != 0) return failAfterBind(errno, "listen");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return failAfterBind(errno, "eventfd");

  const int fd = socket.get();
  std::int64_t loopGeneration = 0;
  {
    std::lock_guard lock(mu);
    listeningFd = fd;
    boundIdentity = identity;
    loopGeneration = ++generation;
    loopEnded = false;
  }
  stopLoop = false;
  wakeFd = std::move(wake);
  auto handler = std::make_shared<const Handler>(std::move(onMessage));
  try {
    acceptThread = std::thread([this, fd, loopGeneration, handler] { acceptLoop(fd, loopGeneration, handler); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mu);
      listeningFd = -1;
      boundIdentity.reset();
      ++generation;
    }
    wakeFd.reset();
    return failAfterBind(e.code().value(), "start accept thread for");
  }
  socket.release();  // owned by listeningFd now; stop() closes it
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
  if (!S_ISSOCK(st.st_mode)) return Err(socketError(Code::invalidPath, "not a socket: " + socketPath));
  // Another user's socket is never ours to probe or remove.
  if (st.st_uid != ::geteuid()) return Err(socketError(Code::invalidPath, "socket of another user: " + socketPath));
  const FileIdentity seen{st.st_dev, st.st_ino};
  // Non-blocking, so a live server with a full backlog answers EAGAIN
  // instead of holding this start.
  auto probe = connectSocket(socketPath, /*nonBlocking=*/true);
  if (probe.ok()) return Err(socketError(Code::alreadyListening, "a server answers on " + socketPath));
  const int err = probe.error().errorNumber;
  if (err == EAGAIN) return Err(socketError(Code::alreadyListening, "a busy server holds " + socketPath));
  if (err != ECONNREFUSED) return Err(probe.error());
  if (socketIdentity(socketPath) != seen) {
    return Err(socketError(Code::alreadyListening, "the socket changed while inspected: " + socketPath));
  }
  if (::unlink(socketPath.c_str()) != 0) return Err(socketSystemError(errno, "unlink stale " + socketPath));
  return {};
}

void UnixSocketServer::Impl::acceptLoop(int fd, std::int64_t loopGeneration, std::shared_ptr<const Handler> handler) {
  while (pool->waitForSlot(stopLoop)) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, kAcceptPollMillis);
    const int pollError = errno;
    std::unique_lock lock(mu);
    if (stopLoop || generation != loopGeneration || listeningFd != fd) return;
    if (ready < 0) {
      if (pollError == EINTR) continue;
      loopEnded = true;
      return;
    }
    if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      loopEnded = true;
      return;
    }
    if ((waits[0].revents & POLLIN) == 0) continue;
    // Non-blocking and under the lock, so a stop cannot close the descriptor
    // under this accept.
    UniqueFd connection(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    const int acceptError = errno;
    lock.unlock();
    if (!connection.valid()) {
      switch (acceptError) {
        case EAGAIN:
        case ECONNABORTED:
        case EINTR:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          // Out of descriptors or memory: back off instead of spinning on a
          // socket that stays readable.
          pollfd wakeOnly{wakeFd.get(), POLLIN, 0};
          (void)::poll(&wakeOnly, 1, 100);
          continue;
        }
        default:
          endLoop(loopGeneration);
          return;
      }
    }
    // Only our own user may talk to the application; anyone else is closed
    // unread.
    if (peerUserId(connection.get()) != ::geteuid()) continue;
    pool->serve(std::move(connection), handler);
  }
}

void UnixSocketServer::Impl::endLoop(std::int64_t loopGeneration) {
  std::lock_guard lock(mu);
  if (generation == loopGeneration) loopEnded = true;
}

bool UnixSocketServer::Impl::isHealthy() const {
  std::lock_guard lock(mu);
  if (listeningFd < 0 || !boundIdentity || loopEnded) return false;
  if (socketIdentity(socketPath) != boundIdentity) return false;
  return descriptorIsListeningUnixSocket(listeningFd);
}

void UnixSocketServer::Impl::stop() {
  std::lock_guard lifecycle(lifecycleMu);
  int fd = -1;
  std::optional<FileIdentity> identity;
  {
    std::lock_guard lock(mu);
    fd = listeningFd;
    identity = boundIdentity;
    listeningFd = -1;
    boundIdentity.reset();
    ++generation;
  }
  stopLoop = true;
  if (wakeFd.valid()) {
    const std::uint64_t one = 1;
    (void)::write(wakeFd.get(), &one, sizeof one);  // a full counter still wakes the poll
  }
  pool->wake();
  // The loop ends at once; joining it before closing the descriptor means it
  // can never poll or accept on a number that has been reused.
  if (acceptThread.joinable()) acceptThread.join();
  wakeFd.reset();
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  if (!identity) return;
  auto lockFile = takeLockFile(socketPath);
  if (!lockFile.ok()) return;  // another process is busy with the path: leave the file to it
  if (socketIdentity(socketPath) == identity) ::unlink(socketPath.c_str());
}

UnixSocketServer::UnixSocketServer(std::string socketPath) : UnixSocketServer(std::move(socketPath), Limits{}) {}

UnixSocketServer::UnixSocketServer(std::string socketPath, Limits limits)
    : socketPath_(std::move(socketPath)), impl_(std::make_unique<Impl>(socketPath_, limits)) {}

UnixSocketServer::~UnixSocketServer() {
  impl_->stop();
  impl_->pool->drain();
}

Result<void, UnixSocketError> UnixSocketServer::start(MessageHandler onMessage) {
  return impl_->start(std::move(onMessage));
}

bool UnixSocketServer::isHealthy() const { return impl_->isHealthy(); }

void UnixSocketServer::stop() { impl_->stop(); }

}  // namespace velmoran::intake
