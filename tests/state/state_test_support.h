/*
 * Test doubles and builders for exercising the application state without a real host, ledger or
 * agent. A test builds sessions and events, gives the state a host that logs each call and passes
 * it to an optional function, and can let a resolver answer submitted approvals and questions
 * through that host. The ledger double keeps its data in public members and posts its replies to
 * the scheduler, so a reply arrives only once the test runs that scheduler. What it reports is
 * captured when the call is made, not when the reply is delivered.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/agent_session.h"
#include "state/app_state.h"
#include "state/state_host.h"
#include "state/state_ledger.h"
#include "support/manual_scheduler.h"

namespace velmoran::state::testing {

using ledger::AgentSession;
using ledger::AgentSessionState;

// Builds a session record for a test: sessionFor("codex", "a", Working).
inline AgentSession sessionFor(std::string provider, std::string sessionID, AgentSessionState state,
                               std::optional<std::string> parent = std::nullopt) {
  // Fields that are not set here keep the record's own defaults, so a test sets flags such as
  // isPinned or isHidden on the returned value.
  AgentSession session;
  session.provider = std::move(provider);
  session.sessionID = std::move(sessionID);
  session.parentSessionID = std::move(parent);
  // Reads the member because the sessionID parameter has already been moved from. For "a" the
  // title is "title of a".
  session.title = "title of " + session.sessionID;
  session.state = state;
  // First seen 16,930,250 ms before the last activity, which is about 4 hours 42 minutes, so the
  // two times can't be mistaken for each other in a test.
  session.firstSeenAt = Instant::fromMillis(1'740'800'000'000);
  // The test scheduler's start: a finished session is not due for auto-hide yet.
  session.lastActivityAt = Instant::fromMillis(1'740'816'930'250);
  session.revision = 1;
  return session;
}

// An applied agent event of a session: eventFor("codex", "a", ToolStarted, {{"tool_name", "Bash"}}).
inline ledger::NormalizedEvent eventFor(std::string provider, std::string sessionID, ledger::AgentEventType type,
                                        std::map<std::string, std::string> payload = {}) {
  ledger::NormalizedEvent event;
  event.provider = std::move(provider);
  event.source = "hook";
  // Every event built here has the same ID, source and time. A test that needs to tell two events
  // apart by ID has to set eventID on the result.
  event.eventID = "event";
  event.sessionID = std::move(sessionID);
  event.type = type;
  event.occurredAt = Instant::fromMillis(1'740'816'930'250);
  event.payload = std::move(payload);
  // Computed from the stored payload, since the parameter is empty after the move. A test that
  // changes the payload afterwards has to compute the digest again, or the two no longer match.
  event.payloadDigest = ledger::NormalizedEvent::digest(event.payload);
  return event;
}

// A host whose every call goes to the function of the same name, when a
// test set one; a resolve without a function is refused as by no host.
class CallbackHost : public StateHost {
 public:
  // The functions may be set or replaced at any time, since each call looks at the current one. An
  // empty function is skipped, but the call is still logged.
  std::function<void(const AgentSession&, bool hidden)> onSessionHiddenChanged;
  std::function<void(const AgentSession&, bool pinned)> onSessionPinnedChanged;
  std::function<void(const AgentSession&, bool ignored)> onSessionIgnoredChanged;
  std::function<void(const AgentSession&)> onJumpToSession;
  std::function<void(const AgentSession&)> onReadLatestCodexReply;
  std::function<void()> onStopReadAloud;
  std::function<void(const std::string&)> onRequestCodexRetry;
  std::function<void(const std::string&)> onCancelCodexRetry;
  std::function<void(bool checkLowQuota)> onReplanQuotaReminders;
  // The function receives the reply by value and decides when to run it: at once, later, or not at
  // all. Returning from the function does not answer the request.
  std::function<void(const AgentSession&, const std::string& requestID, bool allowOnce, Reply)> onResolveLiveApproval;
  std::function<void(const AgentSession&, const state::CodexDesktopQuestionRequest&, const CodexAnswers&,
                     Reply)>
      onResolveCodexDesktopQuestion;
  std::function<void(std::string_view provider)> onConnectTool;
  std::function<void(std::string_view provider)> onDisconnectTool;
  std::function<void(bool)> onCodexDesktopIPCEnabledChanged;
  std::function<void()> onRequestNotificationPermission;
  std::function<void(bool)> onLaunchAtLoginChanged;
  std::function<void(bool)> onGlobalApprovalShortcutsChanged;

  void sessionHiddenChanged(const AgentSession& s, bool v) override { call("sessionHiddenChanged", onSessionHiddenChanged, s, v); }
  void sessionPinnedChanged(const AgentSession& s, bool v) override { call("sessionPinnedChanged", onSessionPinnedChanged, s, v); }
  void sessionIgnoredChanged(const AgentSession& s, bool v) override { call("sessionIgnoredChanged", onSessionIgnoredChanged, s, v); }
  void jumpToSession(const AgentSession& s) override { call("jumpToSession", onJumpToSession, s); }
  void readLatestCodexReply(const AgentSession& s) override { call("readLatestCodexReply", onReadLatestCodexReply, s); }
  void stopReadAloud() override { call("stopReadAloud", onStopReadAloud); }
  void requestCodexRetry(const std::string& id) override { call("requestCodexRetry", onRequestCodexRetry, id); }
  void cancelCodexRetry(const std::string& id) override { call("cancelCodexRetry", onCancelCodexRetry, id); }
  void replanQuotaReminders(bool check) override { call("replanQuotaReminders", onReplanQuotaReminders, check); }
  // The return value says whether a function took the request, not whether it was approved. On
  // false the reply is never run, so the caller has to settle the request itself. The attempt is
  // logged in both cases.
  bool resolveLiveApproval(const AgentSession& s, const std::string& requestID, bool allowOnce,
                           Reply reply) override {
    calls.emplace_back("resolveLiveApproval");
    if (!onResolveLiveApproval) return false;
    onResolveLiveApproval(s, requestID, allowOnce, std::move(reply));
    return true;
  }
  // Follows the same contract as resolveLiveApproval: false leaves the reply unused, true means
  // that the function now owns it.
  bool resolveCodexDesktopQuestion(const AgentSession& s, const state::CodexDesktopQuestionRequest& request,
                                   const CodexAnswers& answers, Reply reply) override {
    calls.emplace_back("resolveCodexDesktopQuestion");
    if (!onResolveCodexDesktopQuestion) return false;
    onResolveCodexDesktopQuestion(s, request, answers, std::move(reply));
    return true;
  }
  void connectTool(std::string_view provider) override { call("connectTool", onConnectTool, provider); }
  void disconnectTool(std::string_view provider) override { call("disconnectTool", onDisconnectTool, provider); }
  void codexDesktopIPCEnabledChanged(bool v) override { call("codexDesktopIPCEnabledChanged", onCodexDesktopIPCEnabledChanged, v); }
  void requestNotificationPermission() override { call("requestNotificationPermission", onRequestNotificationPermission); }
  void launchAtLoginChanged(bool v) override { call("launchAtLoginChanged", onLaunchAtLoginChanged, v); }
  void globalApprovalShortcutsChanged(bool v) override { call("globalApprovalShortcutsChanged", onGlobalApprovalShortcutsChanged, v); }

  // Every call the state made, in order, by the host member's name.
  std::vector<std::string> calls;

 private:
  template <typename F, typename... Args>
  void call(const char* name, const F& f, Args&&... args) {
    // Logged before the function runs, so if the function leads to another host call, the outer
    // name still comes first.
    calls.emplace_back(name);
    if (f) f(std::forward<Args>(args)...);
  }
};

// The application's side of submitted answers: records every call and
// replies at once with `reply`, or holds the reply when it is none.
class RecordingResolver {
 public:
  // One submitted answer of either kind. A live approval fills allowOnce and leaves answers empty;
  // a Codex Desktop answer does the reverse.
  struct Call {
    std::string sessionID;  // "provider:sessionID"
    std::string requestID;
    std::optional<bool> allowOnce;  // none for a Codex Desktop answer
    std::map<std::string, std::vector<std::string>> answers;
  };
  // The same value is copied into every reply while it is set. Resetting it to none makes the
  // following requests wait in heldReply.
  std::optional<LiveApprovalResolution> reply = LiveApprovalResolution::success("handed on");
  std::vector<Call> calls;
  // Holds one reply only: a second held request replaces the first, whose reply is then lost. The
  // test runs it by calling it with a resolution.
  std::function<void(LiveApprovalResolution)> heldReply;

  // The resolver's own host, for a test that needs no other host calls.
  CallbackHost host;
  // Wires the resolver's own host and makes it the state's host. A test that already has a
  // CallbackHost uses the other overload and calls setHost itself.
  void install(AppState& store) {
    install(host);
    store.setHost(host);
  }
  // Replaces only the two resolve functions and leaves the rest of the target as it was. Both
  // lambdas capture this, so the resolver must stay at its address, neither moved nor destroyed,
  // for as long as the target can still be called.
  void install(CallbackHost& target) {
    target.onResolveLiveApproval = [this](const AgentSession& session, const std::string& requestID, bool allowOnce,
                                        std::function<void(LiveApprovalResolution)> done) {
      // Recorded before the reply runs, so code that runs inside the reply already finds this call
      // in the list.
      calls.push_back({session.id(), requestID, allowOnce, {}});
      answer(std::move(done));
    };
    target.onResolveCodexDesktopQuestion = [this](const AgentSession& session,
                                                const state::CodexDesktopQuestionRequest& request,
                                                const std::map<std::string, std::vector<std::string>>& answers,
                                                std::function<void(LiveApprovalResolution)> done) {
      calls.push_back({session.id(), request.requestID, std::nullopt, answers});
      answer(std::move(done));
    };
  }

 private:
  void answer(std::function<void(LiveApprovalResolution)> done) {
    if (reply) {
      // Runs inside the resolve call, before the host has returned true. The state therefore sees
      // its answer while it is still submitting; a test of the waiting phase needs a held reply.
      done(*reply);
    } else {
      heldReply = std::move(done);
    }
  }
};

// An in-memory ledger that answers like the real one: later, on the test's
// main loop. Failures can be switched on per operation.
class FakeStateLedger final : public StateLedger {
 public:
  // The scheduler must outlive the ledger. Posted replies capture their callback and value but not
  // the ledger, so they can still run after it is gone.
  explicit FakeStateLedger(Scheduler& scheduler) : scheduler_(scheduler) {}

  // Read and written directly by tests. Filling it seeds stored settings without adding to writes.
  std::map<std::string, std::string> settings;
  std::vector<ledger::UsageSnapshotRecord> usageSnapshots;
  std::optional<std::string> notice;
  std::optional<ledger::StoreError> readError;   // settingData and latestUsageSnapshots
  std::optional<ledger::StoreError> writeError;  // setSettingData, saveUsageSnapshot, markInteractionUnconfirmed
  std::vector<std::pair<std::string, std::string>> writes;  // (key, bytes) in order
  // Counts every settingData call, including those that fail with readError.
  int settingReads = 0;

  void statusNotice(std::function<void(std::optional<std::string>)> done) override {
    // Takes the notice as it is now; changing the member before the scheduler runs does not alter
    // this reply.
    scheduler_.post([done = std::move(done), value = notice] { done(value); });
  }
  void settingData(std::string key, Done<std::optional<std::string>> done) override {
    ++settingReads;
    if (readError) return answer(std::move(done), Err(*readError));
    const auto it = settings.find(key);
    // A missing key is a successful read with no value, which callers must tell apart from a read
    // error.
    answer(std::move(done), it == settings.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  // The data comes first and the key second, while writes stores them as (key, data).
  void setSettingData(std::string data, std::string key, Done<void> done) override {
    if (writeError) {
      // A failed write leaves settings and writes untouched, so a test can check that nothing was
      // stored.
      scheduler_.post([done = std::move(done), error = *writeError] { done(Err(error)); });
      return;
    }
    // Stored at once, although success is reported later. A read made before the write's reply has
    // run already sees the new data.
    settings[key] = data;
    writes.emplace_back(key, data);
    scheduler_.post([done = std::move(done)] { done({}); });
  }
  void saveUsageSnapshot(std::string provider, std::string source, std::string windowName, double remainingValue,
                         std::optional<Instant> resetAt, Instant observedAt, Done<void> done) override {
    if (writeError) {
      scheduler_.post([done = std::move(done), error = *writeError] { done(Err(error)); });
      return;
    }
    // Replaces the row of that provider and window, as the ledger does.
    std::erase_if(usageSnapshots, [&](const ledger::UsageSnapshotRecord& row) {
      return row.provider == provider && row.windowName == windowName;
    });
    ledger::UsageSnapshotRecord row;
    row.provider = std::move(provider);
    row.source = std::move(source);
    row.windowName = std::move(windowName);
    row.remainingValue = remainingValue;
    row.resetAt = resetAt;
    row.observedAt = observedAt;
    row.status = "available";
    usageSnapshots.push_back(std::move(row));
    scheduler_.post([done = std::move(done)] { done({}); });
  }
  // The string argument has no effect: the reply holds all rows in the order they were saved.
  void latestUsageSnapshots(std::string, Done<std::vector<ledger::UsageSnapshotRecord>> done) override {
    if (readError) return answer(std::move(done), Err(*readError));
    answer(std::move(done), usageSnapshots);
  }
  void latestWorkInterval(AgentSession session, Done<std::optional<ledger::WorkIntervalTiming>> done) override {
    // Looked up by the full "provider:sessionID" form, such as "codex:a". A session without an
    // entry gets a successful reply with no timing, and readError plays no part here.
    const auto it = intervals.find(session.id());
    answer(std::move(done), it == intervals.end() ? std::nullopt : std::optional(it->second));
  }
  void workIntervals(Instant from, Instant to, Done<std::vector<ledger::WorkIntervalRecord>> done) override {
    if (holdWorkIntervals) {
      // Keeps the requested range beside the callback, so a test can tell overlapping reads apart
      // and answer the newer one first. Calling done replies immediately, without the scheduler.
      heldIntervalReads.push_back({from, to, std::move(done)});
      return;
    }
    answer(std::move(done), std::vector<ledger::WorkIntervalRecord>{});
  }
  // With holdWorkIntervals the reads wait here for the test to answer them,
  // in any order.
  struct HeldIntervalRead {
    Instant from, to;
    Done<std::vector<ledger::WorkIntervalRecord>> done;
  };
  bool holdWorkIntervals = false;
  std::vector<HeldIntervalRead> heldIntervalReads;

  void markInteractionUnconfirmed(std::string requestID, std::string errorCode, Done<void> done) override {
    if (writeError) {
      scheduler_.post([done = std::move(done), error = *writeError] { done(Err(error)); });
      return;
    }
    unconfirmed.emplace_back(std::move(requestID), std::move(errorCode));
    scheduler_.post([done = std::move(done)] { done({}); });
  }

  std::map<std::string, ledger::WorkIntervalTiming> intervals;
  std::vector<std::pair<std::string, std::string>> unconfirmed;  // (request id, error code) in order

 private:
  // Wraps either a plain value or an Err in the Result that the callback expects, at the time of
  // the call. T comes from the callback, so a value of a convertible type is accepted as well.
  template <typename T, typename V>
  void answer(Done<T> done, V value) {
    scheduler_.post([done = std::move(done), result = Result<T, ledger::StoreError>(std::move(value))] { done(result); });
  }

  Scheduler& scheduler_;
};

// Counts how often an observable property told its observers.
template <typename T>
class NotifyCounter {
 public:
  // The observer captures this and the destructor removes it, so the counter must not be copied
  // and the property must outlive it.
  explicit NotifyCounter(const Observable<T>& property) : property_(property) {
    id_ = property_.observe([this] { ++count; });
  }
  ~NotifyCounter() { property_.unobserve(id_); }
  int count = 0;

 private:
  const Observable<T>& property_;
  typename Observable<T>::ObserverId id_;
};

}  // namespace velmoran::state::testing
