/*
 * Drives an EventCoordinator through its executor against a real ledger file and looks at what
 * events do to the session list. An event enters as an encoded line or already decoded, is
 * validated, and a future brings back the apply result or an error. With a writable ledger the
 * store keeps the change; with a read-only one the changed sessions live in memory and are merged
 * with the stored ones when listing. The coordinator is built on the store, so it has to be
 * dropped before the store and rebuilt after a reopening.
 */
#include "ledger/event_coordinator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "ledger/ledger_fixtures.h"
#include "ledger/raw_database.h"
#include "ledger/sqlite_store.h"
#include "platform/serial_executor.h"

namespace velmoran::ledger {
namespace {

using ledger_fixtures::at;
using raw_database::fileBytes;
using ledger_fixtures::hookEvent;
using raw_database::RawDatabase;
using Type = AgentEventType;
using Kind = EventApplyResult::Kind;

std::string line(const NormalizedEvent& event) { return event.encoded().value(); }

// Takes the future by value because get() can be used only once. T may be void, as for the empty
// task in TearDown, which is why get() is returned directly and not through a variable.
template <typename T>
T await(std::future<T> future) {
  // Only against a hang: the ledger executor answers at once.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

// A coordinator over a real ledger file, driven through its executor as the
// application drives it.
class EventCoordinatorTest : public ledger_fixtures::StoreFixture {
 protected:
  void SetUp() override {
    ledger_fixtures::StoreFixture::SetUp();
    coordinator_ = std::make_unique<EventCoordinator>(*store_, ledger_);
  }
  // The empty task works as a barrier: on a serial executor its future becomes ready only after
  // the tasks queued before it have run.
  void TearDown() override {
    // The store and coordinator belong to the executor: let it finish first.
    await(ledger_.submit([] {}));
  }
  // Reopens the same file read-only, with a fresh coordinator.
  void makeLedgerReadOnly() {
    // The order matters. The coordinator goes before the store it was built on, and the store is
    // closed before the write bits are dropped, so that the new store opens a file it may not
    // write.
    coordinator_.reset();
    store_.reset();
    ::chmod(ledgerPath().c_str(), 0444);
    store_ = openStore();
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_->isReadOnly());
    coordinator_ = std::make_unique<EventCoordinator>(*store_, ledger_);
  }
  // Sends the event as its encoded line, so decoding is part of the path. An error is recorded as
  // a test failure and a default result is returned.
  EventApplyResult receiveOk(const NormalizedEvent& event) {
    auto result = await(coordinator_->receive(line(event)));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    return result.ok() ? std::move(result).value() : EventApplyResult{};
  }
  // Joins id and state, as in "b:working", so that one comparison covers membership, order and
  // state.
  std::vector<std::string> listedIds() {
    auto list = await(coordinator_->sessions());
    EXPECT_TRUE(list.ok());
    std::vector<std::string> ids;
    if (list.ok()) {
      for (const auto& s : *list) ids.push_back(s.sessionID + ":" + std::string(rawValue(s.state)));
    }
    return ids;
  }

  // Members are destroyed in reverse order: first the coordinator, then this executor, and after
  // both the base's store_.
  SerialExecutor ledger_{"ledger-test"};
  std::unique_ptr<EventCoordinator> coordinator_;
};

TEST_F(EventCoordinatorTest, WritableLedgerAppliesAndListsInTheLedgersOrder) {
  EXPECT_EQ(receiveOk(hookEvent("a", Type::SessionStarted, at(0))).kind, Kind::Applied);
  EXPECT_EQ(receiveOk(hookEvent("b", Type::SessionStarted, at(5))).kind, Kind::Applied);
  // hookEvent derives the identifier from session, type and time, so building the event again
  // gives the same identifier and digest.
  EXPECT_EQ(receiveOk(hookEvent("b", Type::SessionStarted, at(5))).kind, Kind::Duplicate);
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"b:working", "a:working"}));
}

TEST_F(EventCoordinatorTest, RejectedLineChangesNothing) {
  receiveOk(hookEvent("a", Type::SessionStarted, at(0)));
  auto notJson = await(coordinator_->receive("{not json"));
  ASSERT_FALSE(notJson.ok());
  EXPECT_EQ(notJson.error().code, EventCoordinatorError::Code::Decode);

  // This event would end the session if it got through, so the final list still showing
  // "a:working" proves that neither refusal was applied.
  auto invalid = hookEvent("a", Type::SessionEnded, at(3), {{"result", "completed"}});
  invalid.payloadDigest = "sha256:" + std::string(64, 'f');
  auto refused = await(coordinator_->receive(line(invalid)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EventCoordinatorError::Code::Invalid);
  EXPECT_EQ(refused.error().description(), "invalidDigest");
  // An event decoded by the caller goes through the same check.
  auto refusedDecoded = await(coordinator_->receive(invalid));
  ASSERT_FALSE(refusedDecoded.ok());
  EXPECT_EQ(refusedDecoded.error().code, EventCoordinatorError::Code::Invalid);
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"a:working"}));
}

TEST_F(EventCoordinatorTest, DecodedEventIsAppliedLikeItsLine) {
  const auto event = hookEvent("a", Type::SessionStarted, at(0));
  auto applied = await(coordinator_->receive(event));
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->kind, Kind::Applied);
  // The first went in decoded and the repeat goes in as a line: both routes share one duplicate
  // check.
  EXPECT_EQ(receiveOk(event).kind, Kind::Duplicate);
}

TEST_F(EventCoordinatorTest, ReadOnlyLedgerKeepsSessionsInMemoryAndLeavesTheFileUntouched) {
  receiveOk(hookEvent("stored", Type::SessionStarted, at(0)));
  receiveOk(hookEvent("shared", Type::SessionStarted, at(1)));
  const auto storedEvent = hookEvent("stored", Type::ToolStarted, at(2));
  receiveOk(storedEvent);
  makeLedgerReadOnly();
  // Read after the reopening, so the later comparison covers just what happens while the ledger is
  // read-only.
  const std::string before = fileBytes(ledgerPath());

  // A new session, and a stored one changed in memory.
  const auto created = receiveOk(hookEvent("fresh", Type::SessionStarted, at(10)));
  ASSERT_EQ(created.kind, Kind::Applied);
  EXPECT_FALSE(created.previous.has_value());
  const auto changed = receiveOk(hookEvent("shared", Type::QuestionRequested, at(11)));
  ASSERT_EQ(changed.kind, Kind::Applied);
  // "shared" is known only from the file at this point, so a previous session shows that the
  // stored one was loaded before the change.
  ASSERT_TRUE(changed.previous.has_value());
  EXPECT_EQ(changed.previous->state, AgentSessionState::Working);
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"shared:waiting_question", "fresh:working", "stored:working"}));

  // Duplicates: already in the ledger, or already applied in memory. The
  // same identifier with another digest is new.
  EXPECT_EQ(receiveOk(storedEvent).kind, Kind::Duplicate);
  EXPECT_EQ(receiveOk(hookEvent("fresh", Type::SessionStarted, at(10))).kind, Kind::Duplicate);
  // The payload is not part of the identifier hookEvent builds, so only the digest differs. The
  // instant equals the session's last activity, which does not make the event stale.
  auto otherDigest = hookEvent("fresh", Type::SessionStarted, at(10), {{"model", "gpt-5"}});
  EXPECT_EQ(receiveOk(otherDigest).kind, Kind::Applied);

  // Stale, then its replay is a duplicate.
  const auto late = hookEvent("shared", Type::ToolFinished, at(3));
  const auto stale = receiveOk(late);
  ASSERT_EQ(stale.kind, Kind::Stale);
  EXPECT_EQ(stale.session->state, AgentSessionState::WaitingQuestion);
  EXPECT_EQ(receiveOk(late).kind, Kind::Duplicate);

  // Asks for a snapshot on the executor, so that the byte comparison below also covers a flush.
  // The store is closed before the comparison, which brings in anything written on closing.
  await(ledger_.submit([this] { return store_->flushSnapshot().ok(); }));
  coordinator_.reset();
  store_.reset();
  EXPECT_EQ(fileBytes(ledgerPath()), before);
  RawDatabase raw(ledgerPath(), SQLITE_OPEN_READONLY);
  // Two sessions and three events were stored before the reopening; "fresh" and the later events
  // are not among them.
  EXPECT_EQ(raw.count("sessions"), 2);
  EXPECT_EQ(raw.count("task_events"), 3);
}

TEST_F(EventCoordinatorTest, ReadOnlyListPutsPinnedFirstThenLatestActivity) {
  receiveOk(hookEvent("pinned-old", Type::SessionStarted, at(0)));
  {
    // Pins the row directly in the file. No WHERE is needed, as only one session exists yet, and
    // the block closes this connection before the ledger is made read-only.
    RawDatabase raw(ledgerPath());
    raw.exec("UPDATE sessions SET pinned = 1");
  }
  makeLedgerReadOnly();
  receiveOk(hookEvent("newer", Type::SessionStarted, at(20)));
  receiveOk(hookEvent("new", Type::SessionStarted, at(10)));
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"pinned-old:working", "newer:working", "new:working"}));
}

// Sessions in memory replace stored ones and add new ones: the list cut at
// a limit is still the head of the whole list.
TEST_F(EventCoordinatorTest, ListCutAtALimitIsTheHeadOfTheWholeList) {
  for (int i = 0; i < 8; ++i) receiveOk(hookEvent("s" + std::to_string(i), Type::SessionStarted, at(i)));
  makeLedgerReadOnly();
  receiveOk(hookEvent("s0", Type::UserPrompt, at(50)));  // the oldest stored one moves to the top
  receiveOk(hookEvent("s5", Type::UserPrompt, at(40)));
  receiveOk(hookEvent("fresh", Type::SessionStarted, at(30)));
  // sessionsOnLedger is called from a task on the executor, unlike sessions(), which returns a
  // future itself.
  auto ids = [this](std::optional<std::size_t> limit) {
    auto list = await(ledger_.submit([this, limit] { return coordinator_->sessionsOnLedger(limit); }));
    EXPECT_TRUE(list.ok());
    std::vector<std::string> out;
    if (list.ok()) {
      for (const auto& s : *list) out.push_back(s.sessionID);
    }
    return out;
  };
  const auto whole = ids(std::nullopt);
  ASSERT_EQ(whole, (std::vector<std::string>{"s0", "s5", "fresh", "s7", "s6", "s4", "s3", "s2", "s1"}));
  // Cutting the stored list before merging would go wrong. At limit 3 the file's own head is s7,
  // s6, s5, while the answer is s0, s5, fresh. The limits 9 and 20 cover the exact size and one
  // beyond it.
  for (const std::size_t limit : {1u, 3u, 5u, 9u, 20u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(ids(limit), std::vector<std::string>(whole.begin(), whole.begin() + std::min(limit, whole.size())));
  }
}

TEST_F(EventCoordinatorTest, OtherLedgerFailureReachesTheCallerAndLeavesMemoryAlone) {
  receiveOk(hookEvent("a", Type::SessionStarted, at(0)));
  {
    RawDatabase raw(ledgerPath());
    // The trigger makes SQLite refuse each new event row while the file stays writable. The
    // failure must therefore surface as a store error and not switch the coordinator to keeping
    // sessions in memory.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON task_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto failed = await(coordinator_->receive(line(hookEvent("a", Type::ToolStarted, at(1)))));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, EventCoordinatorError::Code::Store);
  EXPECT_EQ(failed.error().store.code, StoreError::Code::Sqlite);
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"a:working"}));
}

TEST_F(EventCoordinatorTest, CallsAfterTheExecutorStoppedAreAnsweredAsAClosedLedger) {
  SerialExecutor stopped("ledger-stopped");
  stopped.shutdown();
  // Shares the fixture's store but has a stopped executor. The fixture's own executor still runs,
  // so listedIds below can show that nothing was stored.
  EventCoordinator late(*store_, stopped);
  auto received = await(late.receive(line(hookEvent("a", Type::SessionStarted, at(0)))));
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().code, EventCoordinatorError::Code::Store);
  EXPECT_EQ(received.error().store.message, StoreError::kDatabaseClosed);
  auto listed = await(late.sessions());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message, StoreError::kDatabaseClosed);
  EXPECT_EQ(listedIds(), std::vector<std::string>{});
}

TEST_F(EventCoordinatorTest, ReceivesFromManyThreadsAreAppliedOneAtATime) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Numbers run from 0 to 99 without repeats, so both the instant and the identifier are
        // unique and no event counts as a duplicate.
        const int n = t * kPerThread + i;
        auto e = hookEvent("busy", Type::ToolStarted, at(n));
        e.eventID = "tool-" + std::to_string(n);
        auto result = await(coordinator_->receive(line(e)));
        EXPECT_TRUE(result.ok());
      }
    });
  }
  for (auto& s : senders) s.join();
  RawDatabase raw(ledgerPath());
  // Stale events are stored as well, so the count is 100 whatever the order of arrival.
  EXPECT_EQ(raw.count("task_events"), kThreads * kPerThread);
  // Each event either advanced the session or was stale; none was lost to a race.
  const auto revision = std::stoll(raw.value("SELECT revision FROM sessions"));
  // The last thread sends 75 to 99 in rising order, waiting for each answer. These are newer than
  // anything from the other threads, so at least its 25 events advance the session; at most all
  // 100 do.
  EXPECT_GE(revision, kPerThread);
  EXPECT_LE(revision, kThreads * kPerThread);
}

}  // namespace
}  // namespace velmoran::ledger
