/*
 * Fetches a reply through the injected reader, hands the text to the synthesizer and reports flags
 * and notices through Outputs. codexReader builds such a reader, which does the blocking read on a
 * pool and answers on the main thread. A generation number, raised by each fetch and each stop,
 * decides whether an arriving reply still counts, and a weak token turns away callbacks after
 * destruction.
 */
#include "app/read_aloud_controller.h"

#include <utility>

#include "platform/blocking_io.h"
#include "platform/speech_synthesizer.h"

namespace velmoran::app {

LatestReplyReader ReadAloudController::codexReader(TaskQueue& pool, Scheduler& mainThread,
                                                   catalogs::CodexLatestReplyReader::Request base) {
  return [&pool, &mainThread, base = std::move(base)](std::string sessionID, double timeoutSeconds,
                                                      std::function<void(Result<std::string, std::string>)> done) {
    // Copied per call, since one reader serves many reads and base must keep its values for the
    // next.
    auto request = base;
    request.sessionID = std::move(sessionID);
    request.timeoutSeconds = timeoutSeconds;
    BlockingIO::run(
        pool, mainThread, [request] { return catalogs::CodexLatestReplyReader::read(request); },
        [done = std::move(done)](Result<std::string, catalogs::CodexLatestReplyReaderError> reply) {
          if (!reply.ok()) return done(Err(reply.error().description()));
          done(std::move(reply).value());
        });
  };
}

ReadAloudController::ReadAloudController(SpeechSynthesizer& synthesizer, LatestReplyReader reader, Outputs outputs)
    : synthesizer_(synthesizer), reader_(std::move(reader)), outputs_(std::move(outputs)) {
  synthesizer_.setOnUtteranceEnded([this, alive = std::weak_ptr<bool>(alive_)] {
    // Clears speaking but keeps loading, because a new fetch may be running while the previous
    // reply is still being spoken.
    if (alive.lock()) setFlags(loading_, false);
  });
}

// The synthesizer would otherwise keep a callback that holds a dead `this`.
ReadAloudController::~ReadAloudController() { synthesizer_.setOnUtteranceEnded({}); }

void ReadAloudController::setFlags(bool loading, bool speaking) {
  // An unchanged pair is not published, so callers may set flags without checking them first.
  if (loading == loading_ && speaking == speaking_) return;
  loading_ = loading;
  speaking_ = speaking;
  if (outputs_.flagsChanged) outputs_.flagsChanged(loading_, speaking_);
}

void ReadAloudController::readLatestCodexReply(const ledger::AgentSession& session) {
  if (session.provider != "codex" || loading_ || !reader_) return;
  setFlags(true, speaking_);
  if (outputs_.showNotice) outputs_.showNotice("正在读取当前 Codex 会话的最新完整回复…");
  const std::uint64_t generation = ++readGeneration_;
  reader_(session.sessionID, kReadTimeoutSeconds,
          [this, alive = std::weak_ptr<bool>(alive_), generation](Result<std::string, std::string> reply) {
            // A stopped fetch answers into nothing.
            if (!alive.lock() || generation != readGeneration_) return;
            if (!reply.ok()) {
              setFlags(false, false);
              if (outputs_.showNotice) outputs_.showNotice("朗读失败：" + reply.error());
              return;
            }
            setFlags(false, speaking_);
            synthesizer_.speak(reply.value(), kLanguage);
            setFlags(false, true);
            if (outputs_.showNotice) outputs_.showNotice("正在使用本机语音朗读 Codex 最新回复");
          });
}

void ReadAloudController::stop() {
  // A reply in flight that captured 3 now meets 4 and returns before it can set flags or speak.
  ++readGeneration_;
  synthesizer_.stop();
  setFlags(false, false);
  if (outputs_.showNotice) outputs_.showNotice("已停止朗读");
}

}  // namespace velmoran::app
