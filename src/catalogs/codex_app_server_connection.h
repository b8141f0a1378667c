#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"
#include "platform/child_process.h"
#include "platform/result.h"

namespace velmoran::catalogs {

// A failure of the app-server exchange. `description()` is the text shown to
// the user; the server's own message is never part of it, only carried so
// callers can classify the error.
struct CodexAppServerConnectionError {
  enum class Code {
    UnexpectedEOF,          // the child's output ended before the awaited response
    WriteFailed,            // the child's input is closed or the child is gone
    MalformedResponse,      // a line that is not a JSON object, or over the line or value limits
    ServerError,            // the "initialize" response carried an "error" object
    ExecutableUnavailable,  // no codex command, or the given one cannot be executed
    NodeUnavailable,        // codex is a Node script and no node is on the PATH
    ProcessUnavailable,     // the child could not be started, or the connection was stopped
    TimedOut,               // the connection's time limit ran out
    InvalidMessage,         // an outgoing message could not be written as JSON
  };
  Code code = Code::ProcessUnavailable;
  std::string stage;  // the request's method name ("initialize", "thread/resume", ...)
  std::optional<std::int64_t> serverCode;
  std::optional<std::string> serverMessage;
  std::string detail;  // for the log: errno and the like

  std::string description() const;
  // The description and the detail together, for a reader's own error.
  std::string logText() const;
  friend bool operator==(const CodexAppServerConnectionError&, const CodexAppServerConnectionError&) = default;
};

// One running `codex app-server --listen stdio://` child, spoken to with one
// JSON object per line over its standard input and output (keys sorted, "/"
// escaped, no "jsonrpc" member), for the length of one job.
//
// Threads: the job's thread (a worker, never the main thread) performs
// initialize, write, readResponse and readMessage, one call at a time; all of
// them block. stop() may come from any thread, also while the job's thread is
// blocked in a read. The time limit covers the whole job, from start() to
// stop(), and runs on a thread of the connection's own.
//
// No pipe end is closed while the job's thread may use it: every wait polls
// the pipe and a wake-up descriptor, and the time limit and stop() only set a
// flag, wake the job's thread and end the child. The pipes are closed by the
// last I/O call after stop(), or by stop() when no call is in progress.
//
// Failures leave the child running until stop(), except the time limit,
// which ends it by itself. The owner calls stop() on every path; the
// destructor stops a connection whose owner did not.
class CodexAppServerConnection {
 public:
  using Error = CodexAppServerConnectionError;
  using Message = nlohmann::json;  // always an object

  struct Options {
    std::optional<std::string> executable;  // none: search the process PATH
    std::string home;                       // the child's HOME
    std::optional<std::string> path;        // none: this application's PATH
    std::optional<std::string> processPATHOverride;  // taken as the process PATH as it is
    double timeoutSeconds = 15;
    // This application's own PATH and TMPDIR (none when unset); read from the
    // environment when the options are made.
    std::optional<std::string> applicationPATH = environmentValue("PATH");
    std::optional<std::string> applicationTMPDIR = environmentValue("TMPDIR");

    // The user's own codex: `executable`, or found on the process PATH built
    // from `path` (none: this application's PATH); HOME `home`, or the user's
    // home when none is given.
    static Options forUser(std::optional<std::string> executable, std::optional<std::string> home,
                           std::optional<std::string> path, double timeoutSeconds);
    static std::optional<std::string> environmentValue(const char* name);
  };

  // One line of the child's output may not exceed this many bytes.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
  // Deeper JSON, or JSON of more values, is refused before anything is built,
  // so a hostile line cannot make the parser build a huge tree; the time
  // limit stops the reading of a line too. 256 K values build at most
  // 48 MiB beside the line's text, and a line past 16 MiB takes fewer
  // (CanonicalJson::valueBudgetFor): no line builds more than 64 MiB.
  static constexpr int kMaxJsonDepth = 512;
  static constexpr std::uint64_t kMaxLineValues = CanonicalJson::kMaxValues;

  // Finds the executable, checks Node, starts the child and arms the time
  // limit. Fails with ExecutableUnavailable, NodeUnavailable or
  // ProcessUnavailable; nothing is left running then.
  [[nodiscard]] static Result<std::unique_ptr<CodexAppServerConnection>, Error> start(const Options& options);

  ~CodexAppServerConnection();
  CodexAppServerConnection(const CodexAppServerConnection&) = delete;
  CodexAppServerConnection& operator=(const CodexAppServerConnection&) = delete;

  // The handshake: "initialize" (id 0) with our client info and
  // `capabilities`, then the "initialized" notification. Does nothing when
  // already done (a shared connection keeps its first caller's capabilities).
  [[nodiscard]] Result<void, Error> initialize(const nlohmann::json& capabilities);
  [[nodiscard]] Result<void, Error> write(const Message& message, std::string_view stage);
  // Reads until the response with this id; everything else is dropped
  // unanswered. The end of the output is UnexpectedEOF.
  [[nodiscard]] Result<Message, Error> readResponse(std::int64_t id, std::string_view stage);
  // The next message; none when the child's output has ended (or after stop()).
  [[nodiscard]] Result<std::optional<Message>, Error> readMessage(std::string_view stage);
  // Closes the child's input, ends the child (SIGTERM to its group, up to 1 s,
  // SIGKILL, up to 1 s more) and waits for it. Idempotent; never fails.
  void stop();

  // The child's process number, for tests and diagnostics.
  int childPid() const;

 private:
  CodexAppServerConnection(std::unique_ptr<ChildProcess> child, int wakeFd, double timeoutSeconds);

  enum class IoKind { Read, Write };
  Result<void, Error> beginIo(IoKind kind, std::string_view stage);
  void endIo();
  Result<std::optional<Message>, Error> readMessageWhileOwned(std::string_view stage);
  Result<std::optional<Message>, Error> takeLine(std::size_t end, std::string_view stage);
  Result<void, Error> writeBytes(const std::string& bytes, std::string_view stage);
  void runTimeLimit();
  void wake();
  bool isTimedOut();

  std::unique_ptr<ChildProcess> child_;
  const int wakeFd_;  // an eventfd; readable for good once the time limit fired or stop() ran
  const std::chrono::steady_clock::time_point deadline_;  // the end of the time limit

  std::mutex mu_;  // guards the flags and activeIo_
  std::condition_variable timeLimitWake_;
  bool stopped_ = false;
  bool timedOut_ = false;
  bool terminationStarted_ = false;
  bool closePending_ = false;
  int activeIo_ = 0;
  std::thread timeLimit_;

  // Touched only by the job's thread.
  bool initialized_ = false;
  std::string buffer_;         // bytes read and not yet consumed
  std::size_t bufferStart_ = 0;  // start of the unconsumed bytes
  std::size_t scannedTo_ = 0;    // no newline before this offset
};

}  // namespace velmoran::catalogs
