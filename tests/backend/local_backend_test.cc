// The backend as the application runs it: a real ledger file and event
// socket in a temporary home, the real hook helper as the agents run it,
// and the test thread as the main thread.
#include "backend/local_backend.h"

#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "catalogs/tool_database_fixture.h"
#include "connectors/codex_connector_service.h"
#include "connectors/connector_files.h"
#include "intake/codex_hook_projector.h"
#include "intake/codex_permission_response.h"
#include "intake/unix_socket_client.h"
#include "ledger/sqlite_store.h"
#include "ledger/work_interval_reader.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "state/app_state.h"
#include "state/companion_preferences.h"
#include "support/child_process.h"
#include "support/fake_desktop_services.h"
#include "support/fake_login_item.h"
#include "support/manual_scheduler.h"
#include "support/temp_home.h"

namespace velmoran::backend {
namespace {

using namespace std::chrono_literals;
using ledger::AgentSession;
using ledger::AgentSessionState;
using nlohmann::json;
using state::LiveApprovalResolution;

constexpr auto kHang = 30s;  // only a guard against a hung test

// Builds the JSON an agent passes to its hook. The turn is the same for every event, so events of
// one session belong to one turn unless a test says otherwise.
std::string codexHook(const std::string& sessionID, const std::string& hook, json extra = json::object()) {
  json input = {{"session_id", sessionID}, {"turn_id", "t1"}, {"hook_event_name", hook}, {"cwd", "/home/me/proj"}};
  // update replaces keys that are already there and adds the others, so extra can override the
  // defaults too.
  input.update(extra);
  return input.dump();
}

std::string permissionRequest(const std::string& sessionID) {
  return codexHook(sessionID, "PermissionRequest",
                   {{"tool_name", "Bash"}, {"tool_input", {{"command", "rm -rf build"}}}});
}

// The identifier the helper gives the request: a digest of session, turn,
// tool and input, independent of time.
std::string requestIDOf(const std::string& input) {
  // Projects the input in the test process to learn the identifier the separate helper process
  // will use, which works because time has no part in it. Both must get the same input text. A
  // failed projection or a missing field gives an empty string.
  auto event = intake::CodexHookProjector::project(input, SystemClock::shared().now());
  return event ? event->payloadValue("request_id").value_or("") : "";
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. Zero means that
// nothing could be found at the path: an existing file has its type bits set, so its mode is never
// zero. Tests rely on this to check that a file is absent.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The rows of a query on a ledger file, each row's columns joined by "|",
// read on a connection of its own.
std::vector<std::string> ledgerRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // Opened for reading only, so looking at a ledger cannot create the file when it is missing.
  if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      ::sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (::sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < ::sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        // A NULL column has no text and leaves its place empty, while the separators still keep
        // the columns apart.
        if (const auto* text = ::sqlite3_column_text(stmt, i)) row += reinterpret_cast<const char*>(text);
      }
      rows.push_back(row);
    }
  } else {
    // A failure becomes a row of its own, so a comparison with the expected rows fails and prints
    // the reason.
    rows.push_back(std::string("error: ") + ::sqlite3_errmsg(db));
  }
  ::sqlite3_finalize(stmt);
  ::sqlite3_close(db);
  return rows;
}

// Gives the test's thread, and the threads and children it starts from
// then on, a mount namespace of its own, once, so that a mount a test makes
// goes with the process. Why not, where the kernel or the user refuses.
std::optional<std::string> privateMounts() {
  // The static makes the attempt happen once, and later callers get the same answer. An empty
  // result means that mounts can be made.
  static const std::optional<std::string> refused = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "mounting needs root";
    // unshare copies the mount tree, but where mounts are shared a change in the copy would still
    // spread to the outer tree. The recursive MS_PRIVATE call below cuts that tie, so both steps
    // are needed before a test mounts anything.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("the kernel refuses a mount namespace: ") + std::strerror(errno);
    // In a chroot the root is no mount point: EINVAL.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("the kernel refuses a private mount tree: ") + std::strerror(errno);
    }
    return std::nullopt;
  }();
  return refused;
}

// Runs one backend on the test thread and records what it asks of the desktop in plain vectors. A
// test calls start or startAndWait, sends events through the real helper and pumps the main thread
// until the state shows the result. The home outlives a single backend, so a test can stop one and
// start another on the same files.
class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(child_process::helperBinary().empty()) << "VELMORAN_BINARY is not set";
    // The connector probe and actions read the tools' files under $HOME.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // The backend was given a reference to the store and hooks that point into this fixture, so it
    // goes first. HOME is put back only when neither is left.
    backend_.reset();
    store_.reset();
    // The optional tells an unset HOME from an empty one, so a variable that was not there is
    // removed again.
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Starts without waiting, for tests in which the start fails or is watched step by step. A test
  // that starts a second time has to reset backend_ first, because assigning store_ here destroys
  // the state the old backend refers to.
  void start(intake::ApprovalExchangeLimits limits = {}, bool catalogLoops = false) {
    store_ = std::make_unique<state::AppState>(main_, defaults_);
    LocalBackendOptions options;
    options.paths = home_.paths();
    options.approvalLimits = limits;
    options.catalogLoops = catalogLoops;  // the agents' own catalogs are tested with the loops
    options.systemLog = [this](const std::string& line) { systemLog_.push_back(line); };
    options.loginItem = &loginItem_;
    options.syncQuotaReminders = [this](bool checkLowQuota) { quotaSyncs_.push_back(checkLowQuota); };
    options.openLiveSession = [this](const AgentSession& session) { opened_.push_back(session.sessionID); };
    // Recorded as session and state in one string, such as "s-a:working", so that a test can
    // compare the whole order of announcements at once.
    options.announceStateChange = [this](const AgentSession& session, const ledger::NormalizedEvent&) {
      announced_.push_back(session.sessionID + ":" + std::string(ledger::rawValue(session.state)));
    };
    options.notificationCenter = &notifications_;
    options.setGlobalApprovalShortcuts = [this](bool enabled) { shortcutChanges_.push_back(enabled); };
    options.readLatestCodexReply = [this](const AgentSession& session) { readAloud_.push_back(session.sessionID); };
    options.stopReadAloud = [this] { readAloud_.push_back("stop"); };
    // This hook and the limit below are read from the fixture at this moment, so a test has to set
    // ledgerOpened_ and maxHeldEvents_ before it starts the backend.
    options.ledgerOpened = ledgerOpened_;
    options.maxHeldEvents = maxHeldEvents_;
    backend_ = std::make_unique<LocalBackend>(main_, *store_, options);
    backend_->start();
  }
  void startAndWait(intake::ApprovalExchangeLimits limits = {}) {
    start(limits);
    // Running alone is not enough for the tests, which send events right afterwards, so the
    // receiver's status is checked as well.
    ASSERT_TRUE(pumpUntil([&] { return backend_->isRunning(); }));
    ASSERT_EQ(store_->eventReceiverStatus().get(), "事件接收器已就绪");
    // The probe of which tools carry our hooks writes every tool's health
    // once it reports; a test reading the health waits for it first.
    ASSERT_TRUE(pumpUntil([&] { return backend_->connectorActions() && backend_->connectorActions()->isReady(); }));
  }
  // Runs the main thread until `done` holds.
  template <typename Pred>
  bool pumpUntil(Pred done, std::chrono::steady_clock::duration limit = kHang) {
    // The limit is measured in real time. Pumping runs tasks that are due but does not move the
    // scheduler's clock, so a test that waits for a delayed retry has to call main_.advance
    // itself.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (main_.runPending() == 0) std::this_thread::yield();
    }
    return true;
  }
  // Returns a copy, so the result stays valid while later pumping changes the list. Only codex
  // sessions are considered; a session of another tool with the same identifier does not match.
  std::optional<AgentSession> liveSession(const std::string& sessionID) {
    for (const auto& session : store_->live().sessions().get()) {
      if (session.provider == "codex" && session.sessionID == sessionID) return session;
    }
    return std::nullopt;
  }
  bool sessionIn(const std::string& sessionID, AgentSessionState state) {
    auto session = liveSession(sessionID);
    return session && session->state == state;
  }
  // Runs the agent's hook in the background, as the agent would.
  std::future<child_process::ChildResult> runHook(std::string input) {
    // The helper runs on a thread of its own because it may block until the backend answers, and
    // the backend may need the test thread to get there. Home and input are copied into the task,
    // so it touches nothing of the fixture. The future's destructor waits for the helper to end,
    // so a test that drops it does not leave a process behind.
    return std::async(std::launch::async, [home = home_.path(), input = std::move(input)] {
      return child_process::run(home, {{"--codex-hook"}, input, child_process::StdoutMode::pipe, {}});
    });
  }
  // Waits for the helper while still pumping, since a plain get would stop the main thread that
  // the reply may depend on. The result is moved out of the future, so this can be called once for
  // each hook.
  child_process::ChildResult finish(std::future<child_process::ChildResult>& hook) {
    EXPECT_TRUE(pumpUntil([&] { return hook.wait_for(0s) == std::future_status::ready; }));
    return hook.get();
  }
  // Gives the user's decision through the same host call the interface uses and pumps until the
  // answer is in. If none comes, the default resolution is returned and the caller's comparison
  // fails.
  LiveApprovalResolution decide(const AgentSession& session, const std::string& requestID, bool allow) {
    std::optional<LiveApprovalResolution> answer;
    store_->host().resolveLiveApproval(session, requestID, allow, [&](LiveApprovalResolution r) { answer = r; });
    EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    return answer.value_or(LiveApprovalResolution{});
  }
  // Runs work on the ledger and waits for its value on the main thread. The result type is taken
  // from what work returns for a store. It is kept in an optional, which marks its arrival and
  // asks for no default constructor.
  template <typename Work>
  auto onLedger(Work work) {
    std::optional<decltype(work(std::declval<ledger::SQLiteStore&>()))> result;
    backend_->ledger()->run(work, [&](auto value) { result = std::move(value); });
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
    return std::move(*result);
  }

  testing::TempHome home_;
  std::optional<std::string> savedHome_;
  testing::FakeLoginItem loginItem_;
  // Starts at the present time, since the helper processes stamp their events by the system clock
  // and the two should agree.
  testing::ManualScheduler main_{SystemClock::shared().now()};
  fake_desktop_services::FakeNotificationCenter notifications_{main_};
  std::vector<bool> shortcutChanges_;
  std::vector<std::string> readAloud_;
  MemoryUserDefaults defaults_;
  std::vector<std::string> systemLog_;
  std::vector<std::string> announced_;
  std::vector<bool> quotaSyncs_;
  std::vector<std::string> opened_;
  std::function<void(LedgerHost&)> ledgerOpened_;
  // Taken from the options' own default, so tests that do not care about the limit run with the
  // application's value.
  std::size_t maxHeldEvents_ = LocalBackendOptions{}.maxHeldEvents;
  // Declared before the backend, so that the members' reverse destruction also removes the backend
  // first.
  std::unique_ptr<state::AppState> store_;
  std::unique_ptr<LocalBackend> backend_;
};

TEST_F(LocalBackendTest, StartsWithPrivateFilesAndRecordsTheHelpersEvents) {
  startAndWait();
  const AppPaths paths = home_.paths();
  // The mask drops the file type and keeps the permission bits together with the set-user,
  // set-group and sticky bits, so none of those may be set either.
  EXPECT_EQ(modeOf(paths.stateDirectory()) & 07777, 0700u);
  EXPECT_EQ(modeOf(paths.ledgerPath()) & 07777, 0600u);
  EXPECT_EQ(modeOf(paths.runDirectory()) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(paths.socketPath())));
  EXPECT_EQ(modeOf(paths.socketPath()) & 0777, 0600u);
  EXPECT_EQ(store_->persistenceStatus().get(), "本地 SQLite 已就绪");
  // Quota reminders are re-planned once the start is through, and on request.
  ASSERT_TRUE(pumpUntil([&] { return !quotaSyncs_.empty(); }));
  store_->host().replanQuotaReminders(true);
  // The start itself planned once with false; the request above added true without any pumping, so
  // this hook is called directly.
  EXPECT_EQ(quotaSyncs_, (std::vector<bool>{false, true}));

  auto started = runHook(codexHook("s-1", "SessionStart", {{"source", "startup"}}));
  EXPECT_EQ(finish(started).exitStatus, 0);
  ASSERT_TRUE(pumpUntil([&] { return liveSession("s-1").has_value(); }));
  auto prompt = runHook(codexHook("s-1", "UserPromptSubmit", {{"prompt", "fix it"}}));
  finish(prompt);
  ASSERT_TRUE(pumpUntil([&] { return sessionIn("s-1", AgentSessionState::Working); }));
  EXPECT_EQ(store_->backendNotice().get(), std::nullopt);

  // A restart finds the same sessions in the ledger.
  backend_.reset();
  // startAndWait builds a new, empty AppState, so a session found right after it can only come
  // from what the first run left on disk. No event is sent and nothing more is pumped before the
  // check, so loading has to be finished once the start is through.
  startAndWait();
  EXPECT_TRUE(sessionIn("s-1", AgentSessionState::Working));
}

TEST_F(LocalBackendTest, HeldPermissionRequestIsAnsweredWithTheExactReply) {
  startAndWait();
  // Both decisions go through one backend. The session is part of the request's digest, so
  // different sessions give the two rounds different requests.
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allow" : "deny");
    const std::string sessionID = allow ? "s-allow" : "s-deny";
    const std::string input = permissionRequest(sessionID);
    const std::string requestID = requestIDOf(input);
    auto hook = runHook(input);
    // Two things have to be true before deciding: the event has been applied to the state, and the
    // helper's connection is being held for this request. They come about separately, so neither
    // stands for the other.
    ASSERT_TRUE(pumpUntil([&] {
      return sessionIn(sessionID, AgentSessionState::WaitingApproval) &&
             backend_->approvalBroker().waitingCount(requestID) == 1;
    }));
    // The card offers the held request before the worker waits for the user.
    const auto& interactions = store_->interactions().live().get();
    // Cards are keyed by provider and session, here "codex:s-allow" and then "codex:s-deny".
    const auto card = interactions.find("codex:" + sessionID);
    ASSERT_NE(card, interactions.end());
    EXPECT_EQ(card->second.requestID, requestID);

    const auto answer = decide(*liveSession(sessionID), requestID, allow);
    EXPECT_EQ(answer, LiveApprovalResolution::success(allow ? "已提交一次性允许；等待原工具事件确认"
                                                              : "已提交一次性拒绝；等待原工具事件确认"));
    const auto result = finish(hook);
    // Compared as a whole, with the single line feed at the end, because the agent reads this
    // output as the answer.
    EXPECT_EQ(result.out, intake::CodexPermissionResponse::encoded(allow ? intake::CodexApprovalDecision::Allow
                                                                         : intake::CodexApprovalDecision::Deny) +
                              "\n");
    // The first decision used the request up, so the same click again has to report it as gone and
    // must not claim a second submission.
    const auto second = decide(*liveSession(sessionID), requestID, allow);
    EXPECT_EQ(second, LiveApprovalResolution::unconfirmed("审批请求已失效或已处理；请回原工具查看"));
  }
}

TEST_F(LocalBackendTest, SessionsFromAToolsOwnCatalogReachTheStateOnceTheReceiverListens) {
  // Gives the moment a number of seconds ago as whole seconds of Unix time, in text ready for the
  // SQL below.
  const auto seconds = [](double ago) {
    return std::to_string(static_cast<std::int64_t>(SystemClock::shared().now().seconds() - ago));
  };
  // Lies in the home that HOME points to and is filled before the start, so the first pass of the
  // catalog loop can already find it.
  tool_database_fixture::ToolDatabase workBuddy(home_.path() + "/.workbuddy/workbuddy.db",
                                                tool_database_fixture::kWorkBuddySchema);
  workBuddy.exec("INSERT INTO sessions (id, cwd, title, status, created_at, updated_at) VALUES ('wb1', '/home/u/app',"
                 " '修复登录', 'working', " + seconds(600) + ", " + seconds(20) + ")");
  // The loops are off in the other tests, which keeps sessions from tools' catalogs out of their
  // counts.
  start({}, /*catalogLoops=*/true);
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto& session : store_->live().sessions().get()) {
      if (session.provider == "workbuddy" && session.sessionID == "wb1") return true;
    }
    return false;
  }));
}

TEST_F(LocalBackendTest, EventsKeepArrivingWhileAnApprovalIsHeld) {
  startAndWait();
  const std::string input = permissionRequest("s-held");
  const std::string requestID = requestIDOf(input);
  auto held = runHook(input);
  // Waiting for the held connection first makes sure that the second helper really arrives while
  // the other one is blocked.
  ASSERT_TRUE(pumpUntil([&] { return backend_->approvalBroker().waitingCount(requestID) == 1; }));
  auto other = runHook(codexHook("s-other", "SessionStart"));
  EXPECT_EQ(finish(other).exitStatus, 0);
  ASSERT_TRUE(pumpUntil([&] { return liveSession("s-other").has_value(); }));
  // The held helper is answered at the end so that it can exit. That it then prints something
  // shows that the other event did not disturb the exchange.
  decide(*liveSession("s-held"), requestID, true);
  EXPECT_NE(finish(held).out, "");
}

// The timeline's read runs on a connection and a thread of its own: while
// one is held in the middle of a day of intervals, a hook event is applied
// and reaches the state, and the read then answers.
TEST_F(LocalBackendTest, AHookEventReachesTheStateWhileATimelineReadIsHeld) {
  constexpr std::int64_t kDay = 1'740'787'200'000;  // 2025-03-01T00:00Z
  {
    // Opening the store once creates the file and its tables. The store is a temporary and is gone
    // after the statement, so the plain connection below writes to a ledger that nobody else has
    // open.
    ledger::SQLiteStoreOptions options;
    options.databasePath = home_.paths().ledgerPath();
    ASSERT_TRUE(ledger::SQLiteStore::open(options).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(home_.paths().ledgerPath().c_str(), &db), SQLITE_OK);
    // Makes 2000 intervals, i from 0 to 1999, each 30 seconds long and starting 40 seconds after
    // the one before. The last one ends 1999 * 40000 + 30000 = 79,990,000 ms into the day, below
    // the day's 86,400,000, so one day's read has to return them all.
    EXPECT_EQ(sqlite3_exec(db,
                           "INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1);"
                           "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, "
                           "revision) VALUES ('history','codex','t','completed','hook',0,0,1);"
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                           "INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) "
                           "SELECT 'codex', 'history', 1740787200000 + i * 40000, 1740787200000 + i * 40000 + 30000, "
                           "'working' FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Two signals in opposite directions: the reader fulfils holding when it has stopped inside the
  // query, and the test fulfils release to let it go on.
  std::promise<void> holding;
  std::promise<void> release;
  // A shared future can be copied, which the lambdas below need because std::function requires a
  // copyable callable.
  std::shared_future<void> released = release.get_future().share();
  // Let go however the test ends, so the reader's thread can be joined.
  auto letGo = std::shared_ptr<void>(nullptr, [&release](void*) { release.set_value(); });
  // Set before the start, since the options take their copy of it there. The hook then goes onto
  // the timeline reader as soon as the ledger is open, before any read is made.
  ledgerOpened_ = [&holding, released](LedgerHost& ledger) {
    ASSERT_NE(ledger.timelineReader(), nullptr);
    ledger.timelineReader()->setProgressHook([&holding, released, first = true]() mutable {
      // The progress hook is called again and again during a query. Only the first call stops,
      // because fulfilling the promise a second time would throw.
      if (!std::exchange(first, false)) return;
      holding.set_value();
      released.wait();
    });
  };
  startAndWait();

  std::optional<std::size_t> answered;
  store_->live().workIntervals(Instant::fromMillis(kDay), Instant::fromMillis(kDay + 86'400'000),
                               [&](Result<std::vector<ledger::WorkIntervalRecord>, ledger::StoreError> records) {
                                 // A failed read counts as zero records, so it ends the wait below
                                 // and then fails the comparison with 2000.
                                 answered = records.ok() ? records->size() : 0;
                               });
  // Waits without pumping: the signal comes from the reader's own thread. From here on the read is
  // known to be stuck in the middle of its query.
  ASSERT_EQ(holding.get_future().wait_for(kHang), std::future_status::ready);

  auto started = runHook(codexHook("s-during-read", "SessionStart", {{"source", "startup"}}));
  // The limit is shorter than usual, since an event that only arrives once the read is over would
  // be the failure this test looks for.
  ASSERT_TRUE(pumpUntil([&] { return liveSession("s-during-read").has_value(); }, 10s));
  EXPECT_EQ(finish(started).exitStatus, 0);
  // Still no answer, so the event above really overtook the read and did not merely follow it.
  EXPECT_FALSE(answered.has_value());

  // Resetting the pointer runs its deleter, which fulfils the promise. The pointer is empty
  // afterwards, so the end of the test does not fulfil it again.
  letGo.reset();
  ASSERT_TRUE(pumpUntil([&] { return answered.has_value(); }));
  EXPECT_EQ(*answered, 2000u);
}

TEST_F(LocalBackendTest, UndecidedRequestIsClosedAfterTheBudgetAndALateDecisionIsNotSent) {
  // The limits are short so that the exchange runs out by itself while finish pumps. The
  // scheduler's clock is not moved in this test, so the expiry comes in real time.
  startAndWait({0.6, 0.5});
  const std::string input = permissionRequest("s-late");
  const std::string requestID = requestIDOf(input);
  auto hook = runHook(input);
  const auto result = finish(hook);
  EXPECT_EQ(result.out, "") << "no reply: the helper prints nothing for Codex";

  std::optional<ledger::InteractionAuditRecord> audit;
  // The audit record may be written after the helper has been let go, so it is read again until it
  // leaves "available". A failed read counts as no record yet and is tried again.
  ASSERT_TRUE(pumpUntil([&] {
    audit = onLedger([requestID](ledger::SQLiteStore& store) { return store.interactionAudit(requestID); })
                .valueOr(std::nullopt);
    return audit && audit->requestState != "available";
  }));
  EXPECT_EQ(audit->requestState, "expired");
  EXPECT_EQ(store_->interactions().live().get().at("codex:s-late").delivery, state::DeliveryState::Expired);
  EXPECT_EQ(store_->notice().get(), "等待审批结果超时；请回原工具确认请求状态");
  const auto late = decide(*liveSession("s-late"), requestID, true);
  // Both answers matter: nothing was sent, and the card must not offer the decision again.
  EXPECT_FALSE(late.submitted);
  EXPECT_FALSE(late.answerable);
}

TEST_F(LocalBackendTest, AClickAfterTheExchangeGaveUpIsRecordedAndShownUnconfirmed) {
  // No time to process the event: the worker gives up before asking the
  // user, while the event is still applied and the request stays open.
  startAndWait({30, 0});
  const std::string input = permissionRequest("s-gone");
  const std::string requestID = requestIDOf(input);
  auto hook = runHook(input);
  // The main thread stays still until the helper is answered, so the event
  // cannot be processed within the zero wait and the worker surely gives up.
  ASSERT_EQ(hook.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(hook.get().out, "");
  // Pumping begins only now, so the event is applied after its exchange has ended. The card
  // therefore still shows a waiting request although no helper is there to take the answer.
  ASSERT_TRUE(pumpUntil([&] { return sessionIn("s-gone", AgentSessionState::WaitingApproval); }));

  // The user's click on the card's "允许一次".
  const AgentSession session = *liveSession("s-gone");
  const std::string key = session.id();
  store_->interactions().selectOption(std::string(state::Interactions::kAllowOnceOption), session, requestID);
  store_->interactions().submit(session, requestID);
  constexpr const char* kGone = "审批回传已超时或连接已断开；请回原工具查看";
  ASSERT_TRUE(pumpUntil([&] { return store_->notice().get() == kGone; }));
  // A function rather than a reference, so that each use reads the card as it stands after the
  // latest pumping.
  const auto card = [&] { return store_->interactions().live().get().at(key); };
  EXPECT_EQ(card().delivery, state::DeliveryState::Unconfirmed);
  EXPECT_EQ(state::DeliveryStateInfo::title(card().delivery), "未确认送达");
  // The task view holds an interaction of its own, which has to follow the card and not keep
  // showing the request as open.
  ASSERT_TRUE(store_->task().get().interaction);
  EXPECT_EQ(*store_->task().get().interaction, card());
  const auto audit = onLedger([requestID](ledger::SQLiteStore& store) { return store.interactionAudit(requestID); });
  ASSERT_TRUE(audit.ok() && audit->has_value());
  EXPECT_EQ((*audit)->requestState, "unconfirmed");
  EXPECT_EQ((*audit)->errorCode, "approval_transport_unavailable");

  // Neither allowing nor denying is offered again, and a further click sends nothing.
  EXPECT_FALSE(store_->interactions().canSubmitShown());
  // Picking the other option after the submission must change nothing either: the card below still
  // shows the option that was first submitted.
  store_->interactions().selectOption(std::string(state::Interactions::kDenyOnceOption), session, requestID);
  store_->interactions().submit(session, requestID);
  main_.runPending();
  EXPECT_EQ(card().delivery, state::DeliveryState::Unconfirmed);
  EXPECT_EQ(card().selectedOption, state::Interactions::kAllowOnceOption);
  EXPECT_EQ(store_->notice().get(), kGone);
}

TEST_F(LocalBackendTest, EventFailingValidationIsRejectedWithANotice) {
  startAndWait();
  // The event is built in the test and not by the helper, because the helper would send a matching
  // digest.
  auto event = intake::CodexHookProjector::project(codexHook("s-bad", "SessionStart"), SystemClock::shared().now());
  ASSERT_TRUE(event);
  // Has the shape of a digest, a prefix and 64 hexadecimal digits, but does not belong to the
  // payload.
  event->payloadDigest = "sha256:" + std::string(64, 'f');
  ASSERT_TRUE(intake::UnixSocketClient::send(event->encoded().value(), home_.paths().socketPath()).ok());
  ASSERT_TRUE(pumpUntil([&] { return store_->backendNotice().get().has_value(); }));
  EXPECT_EQ(store_->backendNotice().get(), "已拒收异常 Codex 事件：invalidDigest");
  EXPECT_EQ(store_->connections().providerHealth().get().at("codex"), "事件错误：invalidDigest");
  EXPECT_FALSE(liveSession("s-bad"));

  // The next good event says the provider is healthy again.
  auto started = runHook(codexHook("s-good", "SessionStart", {{"source", "startup"}}));
  finish(started);
  ASSERT_TRUE(pumpUntil([&] { return liveSession("s-good").has_value(); }));
  // The earlier error text is replaced, not kept beside the new one: a provider has a single
  // health line.
  EXPECT_EQ(store_->connections().providerHealth().get().at("codex"), "事件接收正常");
}

TEST_F(LocalBackendTest, LedgerThatCannotOpenStopsTheStartWithANoticeAndALogLine) {
  // A file where the ledger's folder belongs.
  home_.writeFile(".local/share/Velmoran/state", "not a folder");
  // Uses start and not startAndWait, which would insist on a running backend.
  start();
  ASSERT_TRUE(pumpUntil([&] { return !systemLog_.empty(); }));
  const std::string status = store_->persistenceStatus().get();
  // rfind with position 0 can only match at the beginning, so this tests for a prefix. The rest of
  // the text names the cause and is printed if the test fails.
  EXPECT_EQ(status.rfind("本地状态服务启动失败：", 0), 0u) << status;
  EXPECT_EQ(store_->backendNotice().get(), status);
  EXPECT_EQ(systemLog_, std::vector<std::string>{"Velmoran backend startup failed: " + status});
  EXPECT_FALSE(backend_->isRunning());
  EXPECT_EQ(modeOf(home_.paths().socketPath()), 0u) << "no socket without a ledger";
  EXPECT_FALSE(store_->hasHost()) << "no callbacks either";
}

// A ledger the application cannot write, or a socket path it cannot take:
// the start reports it in the Part's words, nothing stored is lost, and
// whatever can still serve does.
TEST_F(LocalBackendTest, UnusableLedgerOrSocketPathIsReportedAndTheRestServes) {
  // Leaves a ledger with one session in it and stops the backend, so the bytes read afterwards
  // belong to a file nobody is writing.
  const auto runOnce = [&] {
    startAndWait();
    auto started = runHook(codexHook("kept", "SessionStart"));
    finish(started);
    ASSERT_TRUE(pumpUntil([&] { return liveSession("kept").has_value(); }));
    backend_.reset();
  };
  runOnce();
  const AppPaths paths = home_.paths();
  const std::string stored = child_process::readFile(paths.ledgerPath());

  // Read-only: served from the file, new events kept in memory.
  ::chmod(paths.ledgerPath().c_str(), 0444);
  startAndWait();
  // The maintenance notice is the start's last word.
  ASSERT_TRUE(pumpUntil([&] { return store_->backendNotice().get() == "启动维护已跳过：本地数据库只读"; }))
      << store_->backendNotice().get().value_or("");
  EXPECT_EQ(store_->persistenceStatus().get(), "本地数据库只读；新事件仅保留在内存，恢复写入后才会持久化");
  EXPECT_TRUE(liveSession("kept"));
  auto memoryOnly = runHook(codexHook("memory", "SessionStart"));
  finish(memoryOnly);
  // The session shows up in the state although the ledger cannot take it.
  ASSERT_TRUE(pumpUntil([&] { return liveSession("memory").has_value(); }));
  backend_.reset();
  EXPECT_EQ(child_process::readFile(paths.ledgerPath()), stored) << "the read-only file is untouched";
  ::chmod(paths.ledgerPath().c_str(), 0600);

  // A ledger of a newer schema is not opened for writing, nor changed.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(::sqlite3_open(paths.ledgerPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(::sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    ::sqlite3_close(db);
  }
  // Read after the version was changed, so the comparison at the end covers only what the backend
  // did to the file.
  const std::string newer = child_process::readFile(paths.ledgerPath());
  start();
  // Waits for either outcome, so that a failed start ends the wait with its log line and does not
  // sit out the whole limit.
  ASSERT_TRUE(pumpUntil([&] { return backend_->isRunning() || !systemLog_.empty(); }));
  EXPECT_TRUE(backend_->isRunning()) << "served from the snapshot";
  EXPECT_EQ(store_->persistenceStatus().get(), "本地数据库只读；新事件仅保留在内存，恢复写入后才会持久化");
  EXPECT_TRUE(liveSession("kept"));
  backend_.reset();
  EXPECT_EQ(child_process::readFile(paths.ledgerPath()), newer);

  // A file of another kind where the socket belongs: the receiver keeps
  // retrying, the ledger serves, the file stays.
  home_.writeFile(".local/share/Velmoran/run/velmoran.sock", "not a socket");
  start();
  ASSERT_TRUE(pumpUntil([&] { return backend_->isRunning(); }));
  // The backend counts as running while its receiver is still trying, so the status has to be read
  // for itself. startAndWait would fail here, as it insists on a ready receiver.
  const std::string receiver = store_->eventReceiverStatus().get();
  EXPECT_EQ(receiver.rfind("事件接收器绑定失败：", 0), 0u) << receiver;
  EXPECT_NE(receiver.find("2 秒后重试"), std::string::npos) << receiver;
  EXPECT_TRUE(liveSession("kept"));
  EXPECT_EQ(child_process::readFile(paths.socketPath()), "not a socket");
  // The supervisor retries on its schedule and listens once the path is free.
  main_.advance(2.0);
  // The clock moved by the 2 seconds that were announced, which brings the next try. The file is
  // still in the way, so that try fails too and the pause grows to 5 seconds.
  EXPECT_NE(store_->eventReceiverStatus().get().find("5 秒后重试"), std::string::npos)
      << store_->eventReceiverStatus().get();
  ::unlink(paths.socketPath().c_str());
  // The path is free now, and the announced 5 seconds bring the try that succeeds. The status is
  // checked without pumping, so the retry runs within the advance itself.
  main_.advance(5.0);
  EXPECT_EQ(store_->eventReceiverStatus().get(), "事件接收器已就绪");
  EXPECT_TRUE(S_ISSOCK(modeOf(paths.socketPath())));
}

TEST_F(LocalBackendTest, OnlyNewOrChangedStatesOfSessionsNotIgnoredAreAnnounced) {
  startAndWait();
  // Sends one event and waits until the session is in the given state, so that the events are
  // applied in the order of the calls.
  const auto deliver = [&](const std::string& session, const std::string& hook, AgentSessionState until,
                           json extra = json::object()) {
    auto run = runHook(codexHook(session, hook, extra));
    finish(run);
    ASSERT_TRUE(pumpUntil([&] { return sessionIn(session, until); }));
  };
  deliver("s-a", "SessionStart", AgentSessionState::Working);
  deliver("s-a", "PreToolUse", AgentSessionState::Working, {{"tool_name", "Bash"}});
  deliver("s-a", "Stop", AgentSessionState::Completed);
  ASSERT_TRUE(store_->reminders().shown().get().has_value());
  EXPECT_EQ(store_->reminders().shown().get()->title, "Codex 本轮任务已结束");
  // Cleared here so that the check further down can only see a reminder that came after this one.
  store_->reminders().dismiss();
  deliver("s-b", "SessionStart", AgentSessionState::Working);
  store_->host().sessionIgnoredChanged(*liveSession("s-b"), true);
  // The flag is written in the background, so the ledger is asked until it has it. Only then is
  // the Stop sent, which would otherwise race with the flag.
  ASSERT_TRUE(pumpUntil([&] {
    auto ignored = onLedger([](ledger::SQLiteStore& store) { return store.sessions(); });
    return ignored.ok() && std::any_of(ignored->begin(), ignored->end(),
                                       [](const AgentSession& s) { return s.sessionID == "s-b" && s.isIgnored; });
  }));
  deliver("s-b", "Stop", AgentSessionState::Completed);
  // Four of the five events concern sessions that may speak, but the PreToolUse leaves s-a working
  // as before, so three lines remain. The completion of s-b is missing because the session is
  // ignored by then.
  EXPECT_EQ(announced_, (std::vector<std::string>{"s-a:working", "s-a:completed", "s-b:working"}))
      << "a repeated state and an ignored session stay silent";
  // The island's reminder came with s-a's completion; s-b's ignored one brought none.
  EXPECT_FALSE(store_->reminders().shown().get().has_value());

  // Notification keys are claimed once, ever.
  std::vector<bool> claims;
  // The same key twice: the first claim wins and the second is refused. A store error would count
  // as refused, so the first value also shows that the write worked.
  for (int i = 0; i < 2; ++i) {
    std::optional<bool> claimed;
    backend_->claimNotification("codex:e1:sha256:x:completed", "session_state",
                                [&](Result<bool, ledger::StoreError> r) { claimed = r.ok() && *r; });
    ASSERT_TRUE(pumpUntil([&] { return claimed.has_value(); }));
    claims.push_back(*claimed);
  }
  EXPECT_EQ(claims, (std::vector<bool>{true, false}));
}

TEST_F(LocalBackendTest, SessionChoicesAreWrittenToTheLedger) {
  startAndWait();
  auto started = runHook(codexHook("s-pin", "SessionStart", {{"source", "startup"}}));
  finish(started);
  ASSERT_TRUE(pumpUntil([&] { return liveSession("s-pin").has_value(); }));
  store_->host().jumpToSession(*liveSession("s-pin"));
  // No pumping in between, so the jump reaches the application's hook directly, unlike the choices
  // below, which have to be waited for.
  EXPECT_EQ(opened_, std::vector<std::string>{"s-pin"});
  store_->host().sessionPinnedChanged(*liveSession("s-pin"), true);
  store_->host().sessionHiddenChanged(*liveSession("s-pin"), true);
  // Pinned and hidden are changed by two calls, and both have to be there at once: neither may
  // undo the other. The test has a single session, so the front one is it.
  ASSERT_TRUE(pumpUntil([&] {
    auto sessions = onLedger([](ledger::SQLiteStore& store) { return store.sessions(); });
    return sessions.ok() && !sessions->empty() && sessions->front().isPinned && sessions->front().isHidden;
  }));
}

TEST_F(LocalBackendTest, LaunchAtLoginSwitchShowsTheRealState) {
  startAndWait();
  auto& launchAtLogin = store_->preferences().settings().launchAtLogin;
  store_->host().launchAtLoginChanged(true);
  ASSERT_TRUE(pumpUntil([&] { return launchAtLogin.get(); }));
  EXPECT_TRUE(loginItem_.enabled);

  // System error 13 is EACCES on Linux, and its text, "Permission denied", ends the notice
  // expected below.
  loginItem_.failure = FileError{FileError::Code::System, 13, "autostart"};
  store_->host().launchAtLoginChanged(false);
  ASSERT_TRUE(pumpUntil([&] { return store_->backendNotice().get().has_value(); }));
  // The switch follows what is registered and not what was asked for, so a refused change must not
  // show as done.
  EXPECT_TRUE(launchAtLogin.get()) << "still registered, so the switch stays on";
  EXPECT_EQ(store_->backendNotice().get(), "更改登录时启动设置失败：文件操作失败：Permission denied");
}

TEST_F(LocalBackendTest, ShutdownRemovesTheSocketAndWritesTheSnapshot) {
  startAndWait();
  auto started = runHook(codexHook("s-1", "SessionStart", {{"source", "startup"}}));
  finish(started);
  ASSERT_TRUE(pumpUntil([&] { return liveSession("s-1").has_value(); }));
  backend_->shutdown();
  // Checked right after the call without pumping, so the socket is gone and the snapshot written
  // by the time shutdown returns.
  EXPECT_EQ(modeOf(home_.paths().socketPath()), 0u);
  EXPECT_EQ(modeOf(home_.paths().snapshotPath()) & 07777, 0600u);
  EXPECT_EQ(store_->eventReceiverStatus().get(), "事件接收器已就绪") << "the state keeps its last line";
}

TEST_F(LocalBackendTest, ASettingChangedJustBeforeTheShutdownIsSaved) {
  startAndWait();
  ASSERT_TRUE(pumpUntil([&] { return store_->persistenceStatus().get() == "本地 SQLite 已就绪"; }));
  // The change is not given time to be saved by the usual delayed write, so only the shutdown can
  // bring it to the ledger.
  store_->preferences().settings().setIslandWidth(900);
  backend_->shutdown();  // well within the save's quiet time
  // The ledger still answers after the shutdown, since the backend object is alive. The value is
  // wrapped twice: the outer layer tells whether the read worked, the inner one whether the
  // setting exists.
  const auto saved = onLedger([](ledger::SQLiteStore& store) {
    return store.settingData(state::CompanionPreferences::kSettingsKey);
  });
  ASSERT_TRUE(saved.ok() && saved->has_value());
  const auto preferences = state::CompanionPreferences::decode(**saved);
  ASSERT_TRUE(preferences.has_value());
  EXPECT_EQ(preferences->islandWidth, 900);
}

}  // namespace
}  // namespace velmoran::backend

namespace velmoran::backend {
namespace {

// 50 agents' helpers at once, each delivering 200 events of its own
// sessions: every event reaches the ledger once and every session the state.
TEST_F(LocalBackendTest, ConcurrentHelpersLoseNoEvent) {
  constexpr int kHelpers = 50;
  constexpr int kEventsEach = 200;
  startAndWait();
  std::vector<std::future<int>> helpers;
  for (int h = 0; h < kHelpers; ++h) {
    // Each thread runs its helpers one after another, so at most 50 processes exist at a time. The
    // thread touches nothing of the fixture but the home's path.
    helpers.push_back(std::async(std::launch::async, [this, h] {
      int answered = 0;
      for (int i = 0; i < kEventsEach; ++i) {
        // Every event gets a session of its own, from load-0-0 to load-49-199. A lost event is
        // then a missing session, and one applied twice would show in the session's revision.
        const auto input = codexHook("load-" + std::to_string(h) + "-" + std::to_string(i), "SessionStart");
        const auto result = child_process::run(home_.path(), {{"--codex-hook"}, input, child_process::StdoutMode::pipe, {}});
        // A helper counts only if it exits with 0 and writes nothing to its error output.
        if (result.exitStatus == 0 && result.err.empty()) ++answered;
      }
      return answered;
    }));
  }
  // All threads are already running, so waiting for them in order costs nothing, and pumping for
  // one serves the others. The limit for each is 30 * 30 seconds, or 15 minutes.
  for (auto& helper : helpers) {
    // 10,000 helper processes take almost four minutes on a quiet machine
    // and twice that on a busy one; the guard only catches a hang.
    ASSERT_TRUE(pumpUntil([&] { return helper.wait_for(0s) == std::future_status::ready; }, 30 * kHang));
    EXPECT_EQ(helper.get(), kEventsEach);
  }
  constexpr std::size_t kTotal = kHelpers * kEventsEach;
  // A helper may be finished before its event has gone through the ledger to the state, so the
  // count is waited for as well: 50 * 200 = 10,000 sessions.
  ASSERT_TRUE(pumpUntil([&] { return store_->live().sessions().get().size() == kTotal; }))
      << store_->live().sessions().get().size();
  const auto stored = onLedger([](ledger::SQLiteStore& store) { return store.sessions(); });
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), kTotal);
  EXPECT_TRUE(std::all_of(stored->begin(), stored->end(), [](const AgentSession& s) { return s.revision == 1; }))
      << "each session saw its one event exactly once";
  // A mode of zero means that the file does not exist.
  EXPECT_FALSE(modeOf(home_.paths().helperFailureLogPath())) << "no helper failed to deliver";
}

TEST_F(LocalBackendTest, StartShowsTheConnectedToolsAndTheNotificationStatusThenInstallsTheActions) {
  // Done before the start with the path of some other program, so the probe finds codex connected
  // and the reconnect at the end has a path to replace.
  ASSERT_TRUE(connectors::CodexConnectorService::connect(std::string("/opt/old/velmoran")).ok());
  notifications_.authorization = NotificationAuthorization::Denied;
  startAndWait();
  EXPECT_EQ(store_->reminders().systemNotificationStatus().get(), "系统设置中已关闭");
  ASSERT_TRUE(pumpUntil([&] { return backend_->connectorActions() && backend_->connectorActions()->isReady(); }));
  EXPECT_TRUE(store_->connections().installed("codex").get());
  EXPECT_FALSE(store_->connections().installed("workbuddy").get());
  // The shortcuts are set to the stored setting at once; reading aloud and
  // the permission request reach the application.
  EXPECT_EQ(shortcutChanges_, (std::vector<bool>{false}));
  store_->setGlobalApprovalShortcuts(true);
  EXPECT_EQ(shortcutChanges_, (std::vector<bool>{false, true}));
  // The session is made up and not in the ledger; the host hands it to the application without
  // looking it up.
  AgentSession session;
  session.provider = "codex";
  session.sessionID = "s-read";
  store_->host().readLatestCodexReply(session);
  store_->host().stopReadAloud();
  EXPECT_EQ(readAloud_, (std::vector<std::string>{"s-read", "stop"}));

  // Connecting again makes the helper script run this program.
  store_->connections().connect("codex");
  ASSERT_TRUE(pumpUntil([&] { return !store_->connections().connecting("codex").get(); }));
  const auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
  const std::string helper = contents(home_.path() + "/.local/share/Velmoran/bin/velmoran-hook");
  // The script written for the old path must now name the running program, which for this test is
  // the test binary itself.
  EXPECT_NE(helper.find(*connectors::ConnectorFiles::applicationExecutablePath()), std::string::npos) << helper;
}

TEST_F(LocalBackendTest, NotificationPermissionShowsTheAnswerAndReplansTheReminders) {
  startAndWait();
  ASSERT_TRUE(pumpUntil([&] { return !quotaSyncs_.empty(); }));
  // Drops the planning that belongs to the start, so what is recorded next comes from the
  // permission requests.
  quotaSyncs_.clear();
  struct Case {
    NotificationAuthorization answer;
    std::string status;
    std::optional<std::string> notice;
  };
  for (const Case& c : {Case{NotificationAuthorization::Authorized, "已允许", std::nullopt},
                        Case{NotificationAuthorization::Denied, "系统设置中已关闭",
                             "系统通知未获授权；Velmoran仍会显示应用内提醒。"}}) {
    notifications_.authorization = c.answer;
    // Cleared for each case, so a missing notice after the authorized answer is not confused with
    // one left from before.
    store_->setBackendNotice(std::nullopt);
    quotaSyncs_.clear();
    store_->host().requestNotificationPermission();
    // The new planning marks the end of the request: the status and the notice have to be in place
    // by then. It happens once for each answer, also after a refusal.
    ASSERT_TRUE(pumpUntil([&] { return !quotaSyncs_.empty(); }));
    EXPECT_EQ(store_->reminders().systemNotificationStatus().get(), c.status);
    EXPECT_EQ(store_->backendNotice().get(), c.notice);
    EXPECT_EQ(quotaSyncs_, (std::vector<bool>{false}));
  }
}

// Asked with no notification service running, the page says so rather
// than that the user turned notifications off.
TEST_F(LocalBackendTest, AskingWithNoNotificationServiceSaysThatNoneRuns) {
  notifications_.authorization = NotificationAuthorization::NotDetermined;
  startAndWait();
  EXPECT_EQ(store_->reminders().systemNotificationStatus().get(), "未请求");
  notifications_.requestError = NotificationError{"未检测到通知服务", "org.freedesktop.DBus.Error.NameHasNoOwner",
                                                  NotificationError::Code::NoService};
  store_->host().requestNotificationPermission();
  // Waits for any change from the first text, so a wrong answer fails the comparison below and
  // does not run into the time limit.
  ASSERT_TRUE(pumpUntil([&] { return store_->reminders().systemNotificationStatus().get() != "未请求"; }));
  EXPECT_EQ(store_->reminders().systemNotificationStatus().get(), "未检测到通知服务");
}

// Every event the application took in is stored once, whatever kept the
// ledger from taking it for a while: held in order and shown from memory
// meanwhile, the status saying why, and written once the cause is gone.
// A damaged ledger is kept beside a fresh one, which takes events at once.
TEST_F(LocalBackendTest, LedgerFaultsHoldTheEventsUntilTheyPassThenEachIsStoredOnce) {
  const AppPaths paths = home_.paths();
  const std::string state = paths.stateDirectory();
  const std::string ledgerPath = paths.ledgerPath();
  const std::string filler = state + "/filler";
  constexpr const char* kReady = "本地 SQLite 已就绪";
  constexpr const char* kReadOnly = "本地数据库只读；新事件仅保留在内存，恢复写入后才会持久化";
  // Only the beginning of the status, because the rest of the file's name is not known in advance.
  // The loop below compares by prefix for this reason.
  constexpr const char* kDamaged = "本地数据库已损坏，需要处理：损坏的文件已原样保留为 companion.sqlite.damaged-";
  // Another program's write lock (the sqlite3 shell, a backup tool).
  sqlite3* lock = nullptr;
  // BEGIN IMMEDIATE takes the write lock at once and not at the first write. The connection stays
  // open, and with it the lock, until dropLock rolls it back.
  const auto takeLock = [&] {
    ASSERT_EQ(::sqlite3_open(ledgerPath.c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(::sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  };
  const auto dropLock = [&] {
    ::sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    ::sqlite3_close(lock);
    // Null says that no lock is held, which the clean-up after each row relies on.
    lock = nullptr;
  };
  const auto mountOrFail = [](const char* source, const std::string& target, const char* type, unsigned long flags,
                              const char* data) {
    ASSERT_EQ(::mount(source, target.c_str(), type, flags, data), 0) << target << ": " << std::strerror(errno);
  };
  const auto nothing = [] {};
  // One fault and what it should look like. The steps run in this order: setUp, a first run that
  // leaves history, before, the second start, make, three events, end, and after once the backend
  // has stopped. The fault is made either in before, if the start has to meet it, or in make, if
  // it has to strike a running backend.
  const struct Row {
    const char* name;
    bool mounts;                   // needs a mount namespace
    std::function<void()> setUp;   // before the earlier run
    std::function<void()> before;  // with the application stopped
    std::function<void()> make;    // while it runs
    std::function<void()> end;
    std::function<void()> after;  // once it stopped again
    // How many events may wait in memory. With a limit of 2 and three events sent, the oldest is
    // dropped, so that row expects only user_prompt and tool_started in the ledger.
    std::size_t maxHeld;
    // This text and the next are compared as prefixes of the status, so a row need not give the
    // whole line.
    std::string during;  // the status once the events are sent
    std::string afterEnd;
    std::vector<std::string> stored;  // the types of the row's events in the ledger, in order
  } rows[] = {
      {"a lock past the busy timeout while running", false, nothing, nothing, takeLock, dropLock, nothing, 10000,
       "本地数据库被其他程序占用，写入失败；3 个新事件暂存内存，解除占用后自动写入", kReady,
       {"session_started", "user_prompt", "tool_started"}},
      {"a lock as the application starts", false, nothing, takeLock, nothing, dropLock, nothing, 10000,
       "本地数据库被其他程序占用，写入失败；3 个新事件暂存内存，解除占用后自动写入", kReady,
       {"session_started", "user_prompt", "tool_started"}},
      {"a lock, with more events than memory holds", false, nothing, nothing, takeLock, dropLock, nothing, 2,
       "本地数据库被其他程序占用，写入失败；2 个新事件暂存内存，解除占用后自动写入；暂存已满，最早的 1 个新事件已丢弃",
       "暂存已满，最早的 1 个新事件已丢弃", {"user_prompt", "tool_started"}},
      {"the file read-only, then writable", false, nothing, [&] { ::chmod(ledgerPath.c_str(), 0444); }, nothing,
       [&] { ::chmod(ledgerPath.c_str(), 0600); }, nothing, 10000, kReadOnly, kReady,
       {"session_started", "user_prompt", "tool_started"}},
      {"a full disk that frees", true,
       [&] { mountOrFail("tmpfs", state, "tmpfs", 0, "size=2m,mode=0700"); }, nothing,
       [&] {
         // Whatever space is left goes, to the last byte.
         std::FILE* file = std::fopen(filler.c_str(), "w");
         ASSERT_NE(file, nullptr);
         const std::string block(4096, 'x');
         // Each block is flushed at once, since a buffered write would seem to succeed and show
         // the full disk only later. The state folder is a small tmpfs of its own, so this does
         // not fill the machine's disk.
         while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
         }
         // A block of 4096 bytes fails when less than that is left, so single bytes take up the
         // remainder.
         while (std::fputc('x', file) != EOF && std::fflush(file) == 0) {
         }
         std::fclose(file);
       },
       [&] { ::unlink(filler.c_str()); }, [&] { ::umount2(state.c_str(), MNT_DETACH); }, 10000,
       "磁盘空间不足，本地数据库写入失败；3 个新事件暂存内存，腾出空间后自动写入", kReady,
       {"session_started", "user_prompt", "tool_started"}},
      {"a read-only folder", true, nothing,
       [&] {
         // Binding the folder onto itself turns it into a mount point, so that it alone can be
         // made read-only. It takes a second call, because Linux ignores the read-only flag when a
         // bind mount is first made.
         mountOrFail(state.c_str(), state, nullptr, MS_BIND, nullptr);
         mountOrFail(nullptr, state, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
       },
       nothing, [&] { mountOrFail(nullptr, state, nullptr, MS_BIND | MS_REMOUNT, nullptr); },
       [&] { ::umount2(state.c_str(), MNT_DETACH); }, 10000, kReadOnly, kReady,
       {"session_started", "user_prompt", "tool_started"}},
      {"a zeroed page", false, nothing,
       [&] {
         // SQLite's own catalog tells on which page this part of the ledger begins. It is read
         // while the application is stopped, before the file is harmed.
         const auto root = ledgerRows(ledgerPath, "SELECT rootpage FROM sqlite_master WHERE name = "
                                                  "'task_events_session_time'");
         ASSERT_EQ(root.size(), 1u);
         std::fstream file(ledgerPath, std::ios::binary | std::ios::in | std::ios::out);
         // Pages are counted from 1, so page n begins at (n - 1) * 4096: page 5, for example, at
         // byte 16384. This relies on pages of 4096 bytes, SQLite's default size.
         file.seekp((std::stoll(root.front()) - 1) * 4096);
         // Opened for both reading and writing, the file is not cut short, so exactly one page is
         // overwritten and the rest stays.
         file << std::string(4096, '\0');
       },
       nothing, nothing, nothing, 10000, kDamaged, kDamaged, {"session_started", "user_prompt", "tool_started"}},
  };
  // The rows share one home and, as a rule, one ledger, so each gets a session of its own: held-0,
  // held-1 and so on. Otherwise a row would count the events of the one before.
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string session = "held-" + std::to_string(number++);
    if (row.mounts) {
      if (const auto refused = privateMounts()) {
        std::cout << "[  SKIPPED ] " << row.name << ": " << *refused << std::endl;
        // A machine that cannot mount leaves out only the rows that need it. The reason is
        // printed, and the others still run.
        continue;
      }
    }
    // Each row runs to its end or its first failed assertion; what it
    // changed is undone either way, so the next row starts clean.
    const auto run = [&] {
      // A run before this one leaves a ledger with history.
      row.setUp();
      startAndWait();
      auto earlier = runHook(codexHook("history", "SessionStart"));
      finish(earlier);
      ASSERT_TRUE(pumpUntil([&] { return liveSession("history").has_value(); }));
      backend_.reset();
      row.before();
      // Taken after the row's before step, so for the damaged page these are the damaged bytes,
      // which the kept copy has to equal.
      const std::string damagedBytes = child_process::readFile(ledgerPath);
      // Has to be set before the start, which copies it into the options.
      maxHeldEvents_ = row.maxHeld;
      startAndWait();
      row.make();
      // These three hooks are stored as session_started, user_prompt and tool_started, the types
      // each row lists. Every hook carries all the extra fields, which keeps the loop simple.
      for (const char* hook : {"SessionStart", "UserPromptSubmit", "PreToolUse"}) {
        auto sent = runHook(codexHook(session, hook, {{"prompt", "fix it"}, {"tool_name", "Bash"}, {"tool_use_id", "call-1"}}));
        // The helper has to succeed although the ledger refuses the write: the agent must not
        // notice the fault.
        EXPECT_EQ(finish(sent).exitStatus, 0);
      }
      ASSERT_TRUE(pumpUntil([&] { return store_->persistenceStatus().get().rfind(row.during, 0) == 0; }))
          << store_->persistenceStatus().get() << " / " << store_->backendNotice().get().value_or("-");
      // The island follows the events meanwhile.
      EXPECT_TRUE(pumpUntil([&] { return sessionIn(session, AgentSessionState::Working); }));

      row.end();
      // Tries come after growing pauses: the clock moves on until one succeeds.
      ASSERT_TRUE(pumpUntil([&] {
        // For most rows the status changes only when the events are written. The damaged row shows
        // the same text before and after, so its events are also looked up in the fresh ledger.
        if (store_->persistenceStatus().get().rfind(row.afterEnd, 0) == 0 &&
            (row.afterEnd != kDamaged || !ledgerRows(ledgerPath, "SELECT 1 FROM task_events WHERE session_id = '" +
                                                                      session + "'").empty())) {
          return true;
        }
        // Moves the scheduler one second at a time, so the growing pauses between tries pass
        // without real waiting, and the condition is tested after each step.
        main_.advance(1.0);
        return false;
      })) << store_->persistenceStatus().get();
      // Events of the same moment are ordered by rowid, the order in which they were inserted, so
      // the comparison also shows that the held events were written in turn.
      EXPECT_EQ(ledgerRows(ledgerPath, "SELECT event_type FROM task_events WHERE session_id = '" + session +
                                           "' ORDER BY occurred_at, rowid"),
                row.stored)
          << "each once, in order";
      EXPECT_TRUE(sessionIn(session, AgentSessionState::Working));
      // The ledger is what the island shows again: the next event reaches it.
      auto next = runHook(codexHook(session, "Stop"));
      finish(next);
      EXPECT_TRUE(pumpUntil([&] { return sessionIn(session, AgentSessionState::Completed); }));
      // Holds for the damaged row too, where the fresh ledger has to carry over the session from
      // the first run.
      EXPECT_EQ(ledgerRows(ledgerPath, "SELECT COUNT(*) FROM sessions WHERE id = 'history'"),
                std::vector<std::string>{"1"})
          << "the history stays";
      if (row.afterEnd == kDamaged) {
        const std::string status = store_->persistenceStatus().get();
        // Cuts the kept file's name out of the status. The prefix ends with the start of that
        // name, so going back by its length begins the text at "companion.sqlite.damaged-", and
        // the name ends at the next "；". Sizes are counted in bytes on both sides, so the Chinese
        // text does not shift them.
        const std::string kept = status.substr(std::string(kDamaged).size() - std::string("companion.sqlite.damaged-").size());
        // Compared inside EXPECT_TRUE, so a difference does not print two whole database files.
        EXPECT_TRUE(child_process::readFile(state + "/" + kept.substr(0, kept.find("；"))) == damagedBytes)
            << "the damaged file is kept as it was";
      }
    };
    run();
    // A failed assertion leaves run early, perhaps before the row's end step, so a lock still held
    // is dropped here. The next row could not write to the ledger otherwise.
    if (lock != nullptr) dropLock();
    // Stopped before the after step, so the backend has no files open in a folder that is about to
    // be unmounted.
    backend_.reset();
    row.after();
  }
}

}  // namespace
}  // namespace velmoran::backend
