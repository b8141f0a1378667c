#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "catalogs/codex_latest_reply_reader.h"
#include "ledger/agent_session.h"
#include "platform/result.h"

namespace velmoran {
class Scheduler;
class SpeechSynthesizer;
class TaskQueue;
}  // namespace velmoran

namespace velmoran::app {

// Reads a Codex session's latest complete reply: answers once on the main
// thread with the text, or with the reader's error text in the user's words.
using LatestReplyReader = std::function<void(std::string sessionID, double timeoutSeconds,
                                             std::function<void(Result<std::string, std::string>)> done)>;

// Reads the latest Codex reply aloud and stops it again. It keeps the
// loading and speaking flags the card shows and publishes every change of
// them (to the store's isLoadingReadAloud and isSpeakingReadAloud) and every
// notice. One fetch at a time; stop drops a fetch still running, so nothing
// is spoken after "已停止朗读".
// Main thread; borrows the synthesizer, which outlives it.
class ReadAloudController {
 public:
  static constexpr double kReadTimeoutSeconds = 15.0;
  static constexpr const char* kLanguage = "zh-CN";

  struct Outputs {
    std::function<void(bool loading, bool speaking)> flagsChanged;
    std::function<void(std::string notice)> showNotice;
  };

  // The real reader: CodexLatestReplyReader on `pool`, answering on
  // `mainThread`, with `base`'s executable, home and search path (none: the
  // user's own). Both must outlive every read.
  static LatestReplyReader codexReader(TaskQueue& pool, Scheduler& mainThread,
                                       catalogs::CodexLatestReplyReader::Request base = {});

  ReadAloudController(SpeechSynthesizer& synthesizer, LatestReplyReader reader, Outputs outputs);
  ~ReadAloudController();
  ReadAloudController(const ReadAloudController&) = delete;
  ReadAloudController& operator=(const ReadAloudController&) = delete;

  // Nothing for another provider than Codex or while a fetch runs.
  void readLatestCodexReply(const ledger::AgentSession& session);
  void stop();

  bool isLoading() const { return loading_; }
  bool isSpeaking() const { return speaking_; }

 private:
  SpeechSynthesizer& synthesizer_;
  void setFlags(bool loading, bool speaking);

  LatestReplyReader reader_;
  Outputs outputs_;
  bool loading_ = false;
  bool speaking_ = false;
  std::uint64_t readGeneration_ = 0;  // a reply of an older generation was stopped
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmoran::app
