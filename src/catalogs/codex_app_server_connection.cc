/*
 * Starts a Codex app-server child process and exchanges newline-terminated JSON messages with it
 * until a deadline passes or the owner stops it. start() settles the PATH and the executable and
 * launches the child; initialize() performs the handshake, after which write(), readResponse() and
 * readMessage() carry the job's own traffic. Output bytes gather in one buffer, from which
 * takeLine() parses a line at a time. The job's thread, the time-limit thread and stop()
 * coordinate through flags under one mutex plus a wake-up descriptor, and beginIo()/endIo()
 * bracket pipe use so that the closing of the pipes waits for a call in progress.
 */
#include "catalogs/codex_app_server_connection.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "catalogs/codex_executable_locator.h"
#include "platform/app_paths.h"
#include "platform/canonical_json.h"

namespace velmoran::catalogs {
namespace {

using Code = CodexAppServerConnectionError::Code;

// Upper bound of a single read; the buffer's growth limit in readMessageWhileOwned() is worked out
// from it too.
constexpr std::size_t kReadChunkBytes = 256 * 1024;

CodexAppServerConnectionError makeError(Code code, std::string_view stage = {}, std::string detail = {}) {
  CodexAppServerConnectionError e;
  e.code = code;
  e.stage = std::string(stage);
  e.detail = std::move(detail);
  return e;
}

std::string errnoDetail(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

// The negated test also turns NaN into 0, which a plain `<= 0` would let through. The cap of 1e9
// seconds keeps the conversion in range: at nanosecond resolution it is 1e18 ticks, below the
// 64-bit limit of about 9.2e18.
std::chrono::steady_clock::time_point deadlineAfter(double timeoutSeconds) {
  if (!(timeoutSeconds > 0)) timeoutSeconds = 0;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(std::min(timeoutSeconds, 1e9)));
}

// Writes to a pipe whose reader may be gone. The application ignores
// SIGPIPE, but a library cannot count on that: the signal is blocked for
// this thread during the write and a pending one is taken off again.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet, previous;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else, so it must not be
  // consumed below.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
  const ssize_t n = ::write(fd, data, size);
  // The signal calls that follow may overwrite errno, while writeBytes() decides by it whether to
  // retry, wait or fail; it is put back just before returning.
  const int error = errno;
  if (n < 0 && error == EPIPE && !alreadyPending) {
    const timespec zero{0, 0};
    // The zero timeout makes this a poll: it takes the signal if it is there and never blocks.
    // This has to happen before the old mask is restored, or the signal would be delivered then.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

}  // namespace

std::string CodexAppServerConnectionError::description() const {
  switch (code) {
    case Code::UnexpectedEOF:
      return "Codex app-server 在" + stage + "阶段提前结束。";
    case Code::WriteFailed:
      return "Codex app-server 在" + stage + "阶段写入失败。";
    case Code::MalformedResponse:
      return "Codex app-server 在" + stage + "阶段返回格式错误的响应。";
    case Code::ServerError:
      // The code is optional: a server error without a usable numeric code is shown with the word
      // for "unknown" in its place.
      return "Codex app-server 在" + stage + "阶段返回错误（" +
             (serverCode ? std::to_string(*serverCode) : std::string("未知")) + "）。";
    case Code::ExecutableUnavailable:
      return "没有找到本机 Codex 命令。";
    case Code::NodeUnavailable:
      return "找不到运行 Codex 所需的 Node。";
    case Code::ProcessUnavailable:
      return "Codex app-server 无法启动或通信失败。";
    case Code::TimedOut:
      return "Codex app-server 操作超时。";
    case Code::InvalidMessage:
      return "Codex app-server 在" + stage + "阶段无法编码请求。";
  }
  return {};
}

std::string CodexAppServerConnectionError::logText() const {
  return detail.empty() ? description() : description() + " (" + detail + ")";
}

CodexAppServerConnection::Options CodexAppServerConnection::Options::forUser(std::optional<std::string> executable,
                                                                             std::optional<std::string> home,
                                                                             std::optional<std::string> path,
                                                                             double timeoutSeconds) {
  // The application's PATH and TMPDIR are not set here; their default member initializers read
  // them from the environment as this object is created.
  Options options;
  options.executable = std::move(executable);
  options.home = home ? std::move(*home) : AppPaths::resolveHome();
  options.path = std::move(path);
  options.timeoutSeconds = timeoutSeconds;
  return options;
}

std::optional<std::string> CodexAppServerConnection::Options::environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<std::unique_ptr<CodexAppServerConnection>, CodexAppServerConnectionError> CodexAppServerConnection::start(
    const Options& options) {
  using Locator = CodexExecutableLocator;
  // The process PATH: an override as it is (relative entries dropped),
  // otherwise the given or inherited PATH with the usual install places.
  std::string processPath;
  if (options.processPATHOverride) {
    std::string joined;
    for (const auto& entry : Locator::splitPATH(*options.processPATHOverride)) {
      if (!joined.empty()) joined += ':';
      joined += entry;
    }
    processPath = joined;
  } else {
    // The first one present wins: the caller's path, then the application's own PATH, then the
    // built-in default.
    const std::string base = options.path ? *options.path
                             : options.applicationPATH ? *options.applicationPATH
                                                       : std::string(Locator::kDefaultPATH);
    processPath = Locator::processPATH(base, options.home);
  }

  std::optional<std::string> executable;
  if (options.executable) {
    // An explicitly given executable is never replaced by a search: if it cannot be executed,
    // start() fails with ExecutableUnavailable even when another codex is on the PATH.
    if (Locator::isExecutableFile(*options.executable)) executable = *options.executable;
  } else {
    for (const auto& candidate : Locator::executableCandidates(processPath, options.home)) {
      if (Locator::isExecutableFile(candidate)) {
        executable = candidate;
        break;
      }
    }
  }
  if (!executable) return Err(makeError(Code::ExecutableUnavailable));
  // Checked against the same PATH that is handed to the child below, so the answer holds for the
  // environment the script will run in.
  if (!Locator::nodeInterpreterAvailable(*executable, processPath)) return Err(makeError(Code::NodeUnavailable));

  ChildProcess::Launch launch;
  launch.executable = *executable;
  launch.arguments = {"app-server", "--listen", "stdio://"};
  launch.environment = {"HOME=" + options.home, "PATH=" + processPath};
  if (options.applicationTMPDIR) launch.environment.push_back("TMPDIR=" + *options.applicationTMPDIR);

  // Created before the child, so that a failure here leaves no process to clean up. If the spawn
  // fails instead, the descriptor is closed by hand, since no connection owns it yet.
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return Err(makeError(Code::ProcessUnavailable, {}, errnoDetail("eventfd", errno)));
  auto child = ChildProcess::start(launch);
  if (!child) {
    ::close(wakeFd);
    return Err(makeError(Code::ProcessUnavailable, {}, errnoDetail("spawn", child.error())));
  }
  // From here the connection owns both the child and the descriptor; its destructor closes the
  // latter.
  return std::unique_ptr<CodexAppServerConnection>(
      new CodexAppServerConnection(std::move(child).value(), wakeFd, options.timeoutSeconds));
}

CodexAppServerConnection::CodexAppServerConnection(std::unique_ptr<ChildProcess> child, int wakeFd,
                                                   double timeoutSeconds)
    : child_(std::move(child)), wakeFd_(wakeFd), deadline_(deadlineAfter(timeoutSeconds)) {
  // Started in the body rather than the initializer list: the thread uses the mutex, the flags and
  // the child, and by now all members are constructed, including those declared after the thread.
  timeLimit_ = std::thread([this] { runTimeLimit(); });
}

CodexAppServerConnection::~CodexAppServerConnection() {
  // Must come before the descriptor is closed, because it joins the time-limit thread, which may
  // still write to it.
  stop();
  ::close(wakeFd_);
}

int CodexAppServerConnection::childPid() const { return child_->monitor().pid(); }

void CodexAppServerConnection::runTimeLimit() {
  {
    std::unique_lock lock(mu_);
    // True means stop() ran first, and the thread leaves without touching the child. False means
    // the deadline passed with the connection still running.
    if (timeLimitWake_.wait_until(lock, deadline_, [this] { return stopped_; })) return;
    // Both flags change under one lock, so a stop() arriving afterwards sees that termination has
    // begun and only waits for the child instead of ending it a second time.
    timedOut_ = true;
    terminationStarted_ = true;
  }
  // Waking comes before the termination, which can take a while, so a blocked read or write
  // returns promptly with TimedOut.
  wake();
  // The job's thread sees the flag and the end of the child's output; the
  // pipes stay open for it.
  child_->monitor().terminateAndWaitSync(1.0);
}

void CodexAppServerConnection::wake() {
  // Nothing in this class reads the counter back, so one write keeps the descriptor readable for
  // later polls as well.
  const std::uint64_t one = 1;
  // Failure is harmless: the counter is already non-zero, so it stays readable.
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool CodexAppServerConnection::isTimedOut() {
  std::lock_guard lock(mu_);
  return timedOut_;
}

void CodexAppServerConnection::stop() {
  bool terminationUnderway = false;
  bool closeNow = false;
  {
    std::lock_guard lock(mu_);
    // A repeated call returns at once, possibly while the first caller is still waiting for the
    // child to end.
    if (stopped_) return;
    stopped_ = true;
    terminationUnderway = terminationStarted_;
    terminationStarted_ = true;
    // With a read or write in progress the closing is handed to endIo(), so no descriptor is
    // closed, and its number perhaps reused, under a running call.
    if (activeIo_ == 0) closeNow = true;
    else closePending_ = true;
  }
  timeLimitWake_.notify_all();
  wake();
  // Joined with the mutex released, because the thread needs it to leave its wait. The id
  // comparison keeps the thread from joining itself.
  if (timeLimit_.joinable() && timeLimit_.get_id() != std::this_thread::get_id()) timeLimit_.join();
  // Closing the input first lets the server end on its own.
  if (closeNow) {
    child_->closeInput();
    child_->closeOutput();
  }
  // The time limit has already begun ending the child, so a bounded wait is enough.
  if (terminationUnderway) {
    (void)child_->monitor().waitSync(2.0);
  } else {
    child_->monitor().terminateAndWaitSync(1.0);
  }
}

// Admits one pipe operation. The flags are tested and the count raised under the same lock, so
// stop() either sees the operation and defers closing, or the operation is refused. Each success
// must be paired with exactly one endIo().
Result<void, CodexAppServerConnectionError> CodexAppServerConnection::beginIo(IoKind kind, std::string_view stage) {
  std::lock_guard lock(mu_);
  // Tested before stopped_, so a job whose time ran out still reports TimedOut after stop() has
  // been called.
  if (timedOut_) return Err(makeError(Code::TimedOut, stage));
  if (stopped_) return Err(makeError(kind == IoKind::Read ? Code::ProcessUnavailable : Code::WriteFailed, stage));
  ++activeIo_;
  return {};
}

// Only the last operation to finish after stop() closes the pipes. The pending flag is cleared
// under the lock and the closing itself is done outside it.
void CodexAppServerConnection::endIo() {
  bool closeNow = false;
  {
    std::lock_guard lock(mu_);
    if (--activeIo_ == 0 && closePending_) {
      closePending_ = false;
      closeNow = true;
    }
  }
  if (closeNow) {
    child_->closeInput();
    child_->closeOutput();
  }
}

Result<void, CodexAppServerConnectionError> CodexAppServerConnection::write(const Message& message,
                                                                          std::string_view stage) {
  // Encoded before beginIo(), so a message that cannot be written as JSON returns early with no
  // operation to end.
  auto frame = CanonicalJson::write(message);
  if (!frame) return Err(makeError(Code::InvalidMessage, stage));
  frame->push_back('\n');
  if (auto begun = beginIo(IoKind::Write, stage); !begun) return begun;
  auto written = writeBytes(*frame, stage);
  endIo();
  return written;
}

Result<void, CodexAppServerConnectionError> CodexAppServerConnection::writeBytes(const std::string& bytes,
                                                                               std::string_view stage) {
  std::size_t done = 0;
  // A pipe may take only part of the frame. If 60 of 100 bytes go through, `done` becomes 60 and
  // the next round offers the remaining 40.
  while (done < bytes.size()) {
    const ssize_t n = writeWithoutSigpipe(child_->inputFd(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Err(makeError(Code::WriteFailed, stage, errnoDetail("write", errno)));
    }
    // The pipe is full: wait for room, the time limit or stop().
    pollfd fds[2] = {{child_->inputFd(), POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    // Only the wake-up descriptor is examined after this. Room in the pipe, a vanished reader or
    // an interrupted poll all lead back to the write, which then makes progress or reports the
    // error itself.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return Err(makeError(Code::WriteFailed, stage, errnoDetail("poll", errno)));
    }
    if (fds[1].revents & POLLIN) {
      return Err(makeError(isTimedOut() ? Code::TimedOut : Code::WriteFailed, stage));
    }
  }
  return {};
}

Result<CodexAppServerConnection::Message, CodexAppServerConnectionError> CodexAppServerConnection::readResponse(
    std::int64_t id, std::string_view stage) {
  // One operation spans the whole loop, so the pipes stay open between skipped messages; each way
  // out below therefore calls endIo().
  if (auto begun = beginIo(IoKind::Read, stage); !begun) return Err(begun.error());
  for (;;) {
    auto next = readMessageWhileOwned(stage);
    if (!next) {
      endIo();
      return Err(next.error());
    }
    if (!next.value()) {
      endIo();
      return Err(makeError(Code::UnexpectedEOF, stage));
    }
    auto& message = *next.value();
    const auto found = message.find("id");
    // Notifications carry no id, and a string id cannot match the integer ids used here, so both
    // are passed over.
    if (found == message.end() || !found->is_number()) continue;
    // Compared as an integer: 1.0 matches 1, 1.5 matches nothing.
    bool matches = false;
    if (found->is_number_integer()) {
      matches = found->get<std::int64_t>() == id;
    } else if (found->is_number_unsigned()) {
      matches = id >= 0 && found->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
    } else {
      matches = found->get<double>() == static_cast<double>(id);
    }
    if (matches) {
      endIo();
      return std::move(message);
    }
  }
}

Result<std::optional<CodexAppServerConnection::Message>, CodexAppServerConnectionError>
CodexAppServerConnection::readMessage(std::string_view stage) {
  if (auto begun = beginIo(IoKind::Read, stage); !begun) return Err(begun.error());
  auto result = readMessageWhileOwned(stage);
  endIo();
  return result;
}

// Parses the bytes from bufferStart_ up to `end`, which excludes the newline. The line is a view
// into buffer_, so the buffer must not change until parsing is done.
Result<std::optional<CodexAppServerConnection::Message>, CodexAppServerConnectionError>
CodexAppServerConnection::takeLine(std::size_t end, std::string_view stage) {
  const std::string_view line(buffer_.data() + bufferStart_, end - bufferStart_);
  auto parsed = CanonicalJson::parseBounded(line, {kMaxLineValues, kMaxJsonDepth, deadline_});
  // Advanced before the result is checked, so a malformed line is consumed too and is not parsed
  // again by the next call.
  bufferStart_ = end;
  if (!parsed) {
    const auto code = parsed.error().code == CanonicalJsonError::Code::DeadlinePassed ? Code::TimedOut
                                                                                       : Code::MalformedResponse;
    return Err(makeError(code, stage, parsed.error().description()));
  }
  if (!parsed->is_object()) return Err(makeError(Code::MalformedResponse, stage, "not an object"));
  return std::optional<Message>(std::move(parsed).value());
}

Result<std::optional<CodexAppServerConnection::Message>, CodexAppServerConnectionError>
CodexAppServerConnection::readMessageWhileOwned(std::string_view stage) {
  for (;;) {
    // The search resumes where the last one ended instead of at the line's start. If 300,000 bytes
    // held no newline, only those appended after them are examined, which keeps a long line
    // arriving in many chunks from being rescanned each time.
    const std::size_t newline = buffer_.find('\n', std::max(scannedTo_, bufferStart_));
    if (newline != std::string::npos) {
      if (newline == bufferStart_) {  // empty lines are skipped
        bufferStart_ = scannedTo_ = newline + 1;
        continue;
      }
      auto message = takeLine(newline, stage);
      bufferStart_ = scannedTo_ = newline + 1;
      return message;
    }
    scannedTo_ = buffer_.size();
    // Reached only when the unconsumed bytes hold no newline, so they are all one unfinished line.
    if (buffer_.size() - bufferStart_ > kMaxLineBytes) {
      // The rest of the line is not wanted; the owner stops the child.
      buffer_.clear();
      buffer_.shrink_to_fit();
      bufferStart_ = scannedTo_ = 0;
      return Err(makeError(Code::MalformedResponse, stage, "line over the limit"));
    }
    // Drop consumed bytes once they are the larger part, so the buffer holds
    // about one line.
    if (bufferStart_ > 0 && bufferStart_ >= buffer_.size() / 2) {
      buffer_.erase(0, bufferStart_);
      scannedTo_ -= bufferStart_;
      bufferStart_ = 0;
    }

    pollfd fds[2] = {{child_->outputFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Err(makeError(Code::ProcessUnavailable, stage, errnoDetail("poll", errno)));
    }
    if (fds[1].revents & POLLIN) {
      // Timed out or stopped: what is left of the output is not waited for.
      if (isTimedOut()) return Err(makeError(Code::TimedOut, stage));
      // An empty result after stop() looks the same as the end of output, so readResponse()
      // reports it as UnexpectedEOF.
      return std::optional<Message>();
    }
    // Hang-up and error conditions go on to the read as well: only its return value tells
    // remaining data, end of output and failure apart.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

    const std::size_t old = buffer_.size();
    if (buffer_.capacity() < old + kReadChunkBytes) {
      // Grow by doubling, but never past one full line and one chunk: a
      // longer line fails before the next read, so memory stays bounded by
      // the limit, whatever the child sends.
      buffer_.reserve(std::min(std::max(buffer_.capacity() * 2, old + kReadChunkBytes),
                               bufferStart_ + kMaxLineBytes + 2 * kReadChunkBytes));
    }
    buffer_.resize(old + kReadChunkBytes);
    const ssize_t n = ::read(child_->outputFd(), buffer_.data() + old, kReadChunkBytes);
    // Cuts the buffer back to what actually arrived; a failed read returns -1 and counts as 0,
    // leaving the earlier bytes untouched.
    buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      // Checked after a successful read too, so a child that keeps sending cannot carry the job
      // past its time limit.
      if (isTimedOut()) return Err(makeError(Code::TimedOut, stage));
      continue;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Err(makeError(Code::ProcessUnavailable, stage, errnoDetail("read", errno)));
    }
    // End of output: what is left without a final newline is one last line.
    if (isTimedOut()) return Err(makeError(Code::TimedOut, stage));
    if (bufferStart_ == buffer_.size()) return std::optional<Message>();
    // With the buffer emptied afterwards, the next call meets the end of output again and returns
    // no message.
    auto message = takeLine(buffer_.size(), stage);
    buffer_.clear();
    bufferStart_ = scannedTo_ = 0;
    return message;
  }
}

Result<void, CodexAppServerConnectionError> CodexAppServerConnection::initialize(const nlohmann::json& capabilities) {
  if (initialized_) return {};
  constexpr std::string_view kStage = "initialize";
  const nlohmann::json request = {
      {"id", 0},
      {"method", "initialize"},
      {"params",
       {{"clientInfo", {{"name", "velmoran"}, {"title", "Velmoran"}, {"version", "0.1.0"}}},
        {"capabilities", capabilities}}},
  };
  if (auto sent = write(request, kStage); !sent) return sent;
  auto response = readResponse(0, kStage);
  if (!response) return Err(response.error());
  const auto error = response->find("error");
  // Only an error object counts as failure; a response whose "error" is null is accepted.
  if (error != response->end() && error->is_object()) {
    auto e = makeError(Code::ServerError, kStage);
    const auto code = error->find("code");
    if (code != error->end() && code->is_number()) {
      if (code->is_number_float()) {
        const double value = code->get<double>();
        // Converting a double outside the 64-bit range is undefined, so such values leave the code
        // unset. In range, the fraction is cut off: -32600.0 gives -32600.
        if (std::isfinite(value) && value > -9.2e18 && value < 9.2e18) e.serverCode = static_cast<std::int64_t>(value);
      } else if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        // A larger unsigned value would not fit the signed field, so the code stays unset.
        if (value <= static_cast<std::uint64_t>(INT64_MAX)) e.serverCode = static_cast<std::int64_t>(value);
      } else {
        e.serverCode = code->get<std::int64_t>();
      }
    }
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) e.serverMessage = message->get<std::string>();
    return Err(std::move(e));
  }
  if (auto sent = write({{"method", "initialized"}, {"params", nlohmann::json::object()}}, kStage); !sent) return sent;
  // Set only after both messages went out and the response was accepted, so a failed handshake
  // does not count as done.
  initialized_ = true;
  return {};
}

}  // namespace velmoran::catalogs
