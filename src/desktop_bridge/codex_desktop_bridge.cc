/*
 * Brings questions from Codex Desktop into the app's state and sends the user's answers back.
 * Connector reports arrive on other threads and hop to the main thread, where pending_ holds the
 * questions that can still be answered. A new question passes through event processing before it
 * becomes pending, and an answer is recorded in the ledger before it is sent. A confirmation, an
 * expiry, a failed submit or switching off takes the question out of pending_. attachBackend has
 * to come before sync(true), which otherwise only sets a waiting status.
 */
#include "desktop_bridge/codex_desktop_bridge.h"

#include <tuple>
#include <utility>

#include "desktop_bridge/codex_desktop_ipc_codec.h"
#include "desktop_bridge/codex_desktop_ipc_follow_policy.h"
#include "desktop_bridge/codex_desktop_ipc_projector.h"
#include "ledger/agent_event_validator.h"
#include "ledger/sqlite_store.h"
#include "platform/blocking_io.h"
#include "state/app_state.h"

namespace velmoran::desktop_bridge {

namespace {

using state::LiveApprovalResolution;

constexpr const char* kStaleAnswer = "Codex 提问已失效或答案格式不匹配；请回原工具处理";
constexpr const char* kAttemptNotSaved = "无法保存本机交互状态；本次没有向 Codex 发送答案";
constexpr const char* kNotAvailable = "Codex 提问已过期或已提交；请回原工具查看";
constexpr const char* kExpiredInLedger = "Codex 提问已过期；请回原工具查看";
constexpr const char* kAnsweredInLedger = "此 Codex 提问已经提交过；请回原工具查看";
constexpr const char* kNotInLedger = "本机账本中没有这个 Codex 提问；请回原工具查看";
constexpr const char* kSubmitted = "已提交，等待 Codex Desktop 后续事件确认";
constexpr const char* kSubmitFailedUnsaved = "Codex 回传失败且本机状态未能更新；请回原工具确认";
// These three go to the ledger as the reason a question ended unconfirmed; the texts above are for
// the user.
constexpr const char* kDisabledCode = "codex_ipc_disabled";
constexpr const char* kSubmitFailedCode = "codex_ipc_submit_failed";
constexpr const char* kExpiredCode = "codex_question_expired";

// What the user is told when the ledger does not hold the question open;
// `state` is the ledger's state of the request, none without a row.
std::string refusalText(const std::optional<std::string>& state) {
  if (!state) return kNotInLedger;
  if (*state == "expired") return kExpiredInLedger;
  if (*state == "submitted" || *state == "confirmed" || *state == "unconfirmed") return kAnsweredInLedger;
  // Any state not named above gets the wording that leaves open whether the question expired or
  // was submitted.
  return kNotAvailable;
}

}  // namespace

// Wraps body so that a connector report runs on the main thread, and only while the run it was
// made for is still going.
template <typename F>
auto CodexDesktopBridge::onMainThreadForRun(F body) {
  // Called on the connector's threads, which may outlive the bridge (a
  // submit on a worker holds the connector, and its last hold stops it
  // once more): only the main thread's queue is reached from there.
  return [this, &main = main_, alive = std::weak_ptr<int>(alive_), run = run_, body = std::move(body)](
             const auto&... args) {
    // make_tuple copies the arguments, since the references the connector passed may be gone by
    // the time the main thread gets to them.
    main.post([this, alive, run, body, arguments = std::make_tuple(args...)]() mutable {
      // The alive check must come first: running_ and run_ belong to a bridge that may already be
      // destroyed. The run number catches a quick restart: a callback made in run 3 finds run_ at
      // 5 after switching off (4) and on again (5), and is dropped although running_ is true.
      if (alive.expired() || !running_ || run != run_) return;
      std::apply(body, std::move(arguments));
    });
  };
}

CodexDesktopBridge::CodexDesktopBridge(state::AppState& store, Scheduler& mainThread, TaskQueue& workers,
                                       std::string home)
    : store_(store),
      main_(mainThread),
      workers_(workers),
      home_(std::move(home)),
      connector_(std::make_shared<CodexDesktopIPCConnector>(mainThread.clock())) {}

CodexDesktopBridge::~CodexDesktopBridge() {
  if (liveSessionsObserver_) store_.live().sessions().unobserve(*liveSessionsObserver_);
  shutdown();
}

std::string CodexDesktopBridge::brokerKey(const std::string& sessionID, const std::string& requestID) {
  // Uses the ledger's own key, so one string finds a question both in pending_ and in the ledger's
  // interaction audit.
  return ledger::SQLiteStore::codexDesktopRequestKey(sessionID, requestID);
}

void CodexDesktopBridge::attachBackend(ledger::SQLiteStore& ledger, TaskQueue& ledgerExecutor,
                                       ProcessEvent processEvent) {
  ledger_ = &ledger;
  ledgerExecutor_ = &ledgerExecutor;
  processEvent_ = std::move(processEvent);
  // A second attach replaces the ledger, its executor and the event handler but keeps the one
  // observer, so session changes are not observed twice.
  if (!liveSessionsObserver_) {
    liveSessionsObserver_ = store_.live().sessions().observe(guarded([this] { refreshFollowTargets(); }));
  }
}

void CodexDesktopBridge::startIfEnabled() {
  if (store_.interactions().codexDesktopIPCEnabled().get()) sync(true);
}

std::vector<std::string> CodexDesktopBridge::followTargets() const {
  return CodexDesktopIPCFollowPolicy::targetConversationIDs(store_.live().sessions().get());
}

void CodexDesktopBridge::refreshFollowTargets() {
  if (!running_) return;
  // The targets are worked out here, on the calling thread, and travel by value; the task holds
  // the connector and never touches the bridge.
  control_.post([connector = connector_, targets = followTargets()] { connector->updateFollowTargets(targets); });
}

void CodexDesktopBridge::sync(bool enabled) {
  if (enabled) {
    // running_ stays false here, so a later sync(true), once the backend is attached, can still
    // start the run.
    if (!ledger_ || !processEvent_) {
      store_.interactions().setCodexDesktopIPCStatus("等待本地服务启动");
      return;
    }
    if (running_) {
      refreshFollowTargets();
      return;
    }
    running_ = true;
    // Must precede connectorCallbacks() below, which stores the current run_ in each callback;
    // with the old number, every report of the new run would be dropped.
    ++run_;
    control_.post([connector = connector_, home = home_, targets = followTargets(), callbacks = connectorCallbacks()] {
      connector->start(home, CodexDesktopIPCCodec::kMaxFrameBytes, targets, callbacks);
      connector->updateFollowTargets(targets);
    });
    return;
  }

  // Takes the questions out first, so none can be answered while the rest is wound down. Those
  // already submitted but not yet confirmed are still in pending_, and are marked unconfirmed too.
  const auto taken = std::exchange(pending_, {});
  store_.interactions().disableCodexDesktopQuestions();
  const bool wasRunning = std::exchange(running_, false);
  ++run_;  // late reports of the run that ends are dropped
  if (wasRunning) shutdown();
  for (const auto& [key, request] : taken) {
    markUnconfirmed(request, kDisabledCode, [](std::optional<std::string>) {});  // nothing left to show
  }
  store_.interactions().setCodexDesktopIPCStatus("已断开");
}

void CodexDesktopBridge::shutdown() {
  control_.post([connector = connector_] { connector->stop(); });
}

CodexDesktopIPCConnector::Callbacks CodexDesktopBridge::connectorCallbacks() {
  CodexDesktopIPCConnector::Callbacks callbacks;
  callbacks.onStatus = onMainThreadForRun([this](const std::string& text) { store_.interactions().setCodexDesktopIPCStatus(text); });
  callbacks.onFrameRefused = onMainThreadForRun([this](const CodexDesktopIPCFrameRefusal& refusal) {
    store_.interactions().recordCodexDesktopIPCRefusedFrame(refusal.bodyBytes, std::string(refusal.code()),
                                                            main_.clock().now());
  });
  callbacks.onQuestion = onMainThreadForRun([this](const state::CodexDesktopQuestionRequest& request) {
    receiveQuestion(request);
  });
  callbacks.onConfirmation =
      onMainThreadForRun([this](const std::string& conversationID, const state::CodexDesktopQuestionRequest& request) {
        confirmQuestion(conversationID, request);
      });
  callbacks.onExpiration =
      onMainThreadForRun([this](const std::string& conversationID, const state::CodexDesktopQuestionRequest& request) {
        expireQuestion(conversationID, request);
      });
  return callbacks;
}

// ---------------------------------------------------------------- questions

void CodexDesktopBridge::receiveQuestion(const state::CodexDesktopQuestionRequest& request) {
  const std::string key = brokerKey(request.conversationID, request.requestID);
  // A question reported again while it is pending is ignored, so it is neither applied nor shown
  // twice.
  if (!store_.interactions().codexDesktopIPCEnabled().get() || pending_.contains(key) || !processEvent_) return;
  const auto event = CodexDesktopIPCProjector::normalizedEvent(request, main_.clock().now());
  if (!ledger::AgentEventValidator::validate(event).ok()) return;
  // The ledger stores the event's canonical form: one that cannot be
  // written is dropped here like an invalid one.
  if (!event.encoded()) return;
  // The question becomes pending only once its event was applied; until then resolveQuestion
  // refuses an answer to it as stale.
  auto applied = guarded([this, key, request, run = run_](bool wasApplied) {
    if (!wasApplied) return;  // stale or already in the ledger: shown before, or never
    if (!running_ || run != run_) {
      // Switched off while the event was applied: end it as switching off
      // ends the questions it finds.
      markUnconfirmed(request, kDisabledCode, [](std::optional<std::string>) {});
      return;
    }
    pending_[key] = request;
    store_.interactions().receiveCodexDesktopQuestion(request);
  });
  // The result may come back on another thread, so it is posted to the main thread before pending_
  // or the store is touched.
  processEvent_(event, [&main = main_, applied = std::move(applied)](bool wasApplied) {
    main.post([applied, wasApplied]() mutable { applied(wasApplied); });
  });
}

void CodexDesktopBridge::resolveQuestion(const ledger::AgentSession& session,
                                         const state::CodexDesktopQuestionRequest& request,
                                         const state::CodexDesktopAnswers& answers,
                                         std::function<void(LiveApprovalResolution)> reply) {
  const std::string key = brokerKey(session.sessionID, request.requestID);
  const auto pending = pending_.find(key);
  // A question no longer pending is past answering; an answer that does not
  // fit a pending one can be chosen again.
  if (!ledger_ || session.provider != "codex" || session.sessionID != request.conversationID ||
      pending == pending_.end() || pending->second != request) {
    reply(LiveApprovalResolution::unconfirmed(kStaleAnswer));
    return;
  }
  // Only tests that a response can be built; the response is discarded, and submit passes the
  // request and answers themselves on. The question stays pending.
  if (!CodexDesktopIPCProjector::response(request, answers)) {
    reply(LiveApprovalResolution::failure(kStaleAnswer));
    return;
  }
  // Recording comes before sending, so no answer leaves without a saved attempt. The question is
  // still pending meanwhile, so two quick answers can both get this far; only one whose attempt
  // the ledger accepts goes on to submit.
  BlockingIO::run(
      *ledgerExecutor_, main_,
      [ledger = ledger_, sessionID = session.sessionID, requestID = request.requestID, key] {
        auto recorded = ledger->recordCodexDesktopInteractiveAttempt(sessionID, requestID);
        // Why it was refused, for the user; a failed look is only less specific.
        std::optional<std::string> state;
        if (recorded.ok() && !recorded.value()) {
          if (auto audit = ledger->interactionAudit(key); audit.ok() && audit.value()) state = audit.value()->requestState;
        }
        return std::make_pair(std::move(recorded), std::move(state));
      },
      guarded([this, key, request, answers, reply](
                  std::pair<Result<bool, ledger::StoreError>, std::optional<std::string>> outcome) {
        const auto& [recorded, state] = outcome;
        if (!recorded.ok()) return reply(LiveApprovalResolution::failure(kAttemptNotSaved));
        // The ledger no longer holds it open: answered, expired or gone.
        if (!recorded.value()) return reply(LiveApprovalResolution::unconfirmed(refusalText(state)));
        submit(key, request, answers, reply);
      }));
}

void CodexDesktopBridge::submit(const std::string& key, const state::CodexDesktopQuestionRequest& request,
                                const state::CodexDesktopAnswers& answers,
                                std::function<void(LiveApprovalResolution)> reply) {
  // Sending runs on workers_, not on the ledger's executor, so a slow reply from Codex does not
  // hold up ledger work.
  BlockingIO::run(
      workers_, main_, [connector = connector_, request, answers] { return connector->submit(request, answers); },
      guarded([this, key, request, reply](Result<void, CodexDesktopIPCError> submitted) {
        // Success means sent, not accepted: the question stays pending until a confirmation, an
        // expiry or switching off removes it.
        if (submitted.ok()) return reply(LiveApprovalResolution::success(kSubmitted));
        pending_.erase(key);
        const std::string failure = submitted.error().description();
        // The reply waits for the ledger, because its text depends on whether the state was saved.
        // With failure "timeout" and a saved state the user reads "Codex 回传失败：timeout；请回原工具确认"; if
        // saving failed too, the fixed text replaces it.
        markUnconfirmed(request, kSubmitFailedCode, [reply, failure](std::optional<std::string> error) {
          reply(LiveApprovalResolution::unconfirmed(error ? std::string(kSubmitFailedUnsaved)
                                                          : "Codex 回传失败：" + failure + "；请回原工具确认"));
        });
      }));
}

void CodexDesktopBridge::confirmQuestion(const std::string& conversationID,
                                         const state::CodexDesktopQuestionRequest& request) {
  // Removed before the ledger work starts, so an answer given in the meantime is refused as stale.
  pending_.erase(brokerKey(conversationID, request.requestID));
  if (!ledger_) return store_.interactions().confirmCodexDesktopQuestion(conversationID, request.requestID);
  BlockingIO::run(
      *ledgerExecutor_, main_,
      [ledger = ledger_, conversationID, requestID = request.requestID] {
        return ledger->confirmCodexDesktopInteractiveAttempt(conversationID, requestID);
      },
      guarded([this, conversationID, requestID = request.requestID](Result<void, ledger::StoreError> confirmed) {
        // A failed save only raises a notice. The question is still shown as confirmed, since
        // Codex has already reported it so.
        if (!confirmed.ok()) store_.setBackendNotice("无法保存 Codex 提问确认状态：" + confirmed.error().description());
        store_.interactions().confirmCodexDesktopQuestion(conversationID, requestID);
      }));
}

void CodexDesktopBridge::expireQuestion(const std::string& conversationID,
                                        const state::CodexDesktopQuestionRequest& request) {
  pending_.erase(brokerKey(conversationID, request.requestID));
  // The question expires in the app whether or not the ledger could save it; without a ledger the
  // notice says that the ledger is unavailable.
  markUnconfirmed(request, kExpiredCode,
                  [this, conversationID, requestID = request.requestID](std::optional<std::string> error) {
                    if (error) store_.setBackendNotice("无法保存 Codex 提问过期状态：" + *error);
                    store_.interactions().expireCodexDesktopQuestion(conversationID, requestID);
                  });
}

void CodexDesktopBridge::markUnconfirmed(const state::CodexDesktopQuestionRequest& request, const std::string& errorCode,
                                         std::function<void(std::optional<std::string> error)> done) {
  // Here done runs before this method returns; otherwise it runs later on the main thread. It
  // receives an error text, or none when the state was saved.
  if (!ledger_) return done(std::string("工作账本不可用"));
  BlockingIO::run(
      *ledgerExecutor_, main_,
      [ledger = ledger_, conversationID = request.conversationID, requestID = request.requestID, errorCode] {
        return ledger->markCodexDesktopQuestionUnconfirmed(conversationID, requestID, errorCode);
      },
      guarded([done = std::move(done)](Result<void, ledger::StoreError> marked) {
        done(marked.ok() ? std::nullopt : std::optional<std::string>(marked.error().description()));
      }));
}

}  // namespace velmoran::desktop_bridge
