/*
 * Supplies ledger tests with valid events and with a store opened in a temporary home. Event times
 * count from one fixed instant, which is also where the fake clock starts, so results do not
 * depend on the real time. hookEvent fills in a matching digest and an identifier, and the fixture
 * opens store_ before each test, with helpers that turn an error into a test failure.
 */
#pragma once

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ledger/normalized_event.h"
#include "ledger/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_home.h"

namespace velmoran::ledger::ledger_fixtures {

inline constexpr std::int64_t kT0 = 1'740'816'930'250;

inline Instant at(std::int64_t secondsAfterT0) { return Instant::fromMillis(kT0 + secondsAfterT0 * 1000); }

// A valid hook event; tests change what they look at.
inline NormalizedEvent hookEvent(std::string sessionID, AgentEventType type, Instant when,
                                 std::map<std::string, std::string> payload = {}) {
  NormalizedEvent e;
  e.provider = "codex";
  e.source = "hook";
  e.sessionID = std::move(sessionID);
  e.type = type;
  e.occurredAt = when;
  e.projectName = "velmoran";
  e.payload = std::move(payload);
  e.payloadDigest = NormalizedEvent::digest(e.payload);
  // Reads e.sessionID because the parameter has been moved from. The payload is left out, so two
  // events that differ only in payload share an identifier but not a digest.
  e.eventID = "ev-" + e.sessionID + "-" + std::string(rawValue(type)) + "-" + std::to_string(when.millis);
  return e;
}

// Recomputes the digest after a test changed the payload.
inline NormalizedEvent withPayload(NormalizedEvent e, std::map<std::string, std::string> payload) {
  // The identifier stays as it was, which gives the same event id with another digest.
  e.payload = std::move(payload);
  e.payloadDigest = NormalizedEvent::digest(e.payload);
  return e;
}

// A store in a fresh home, its clock and the scheduler that times its
// snapshot writes (runs only when the test advances it).
class StoreFixture : public ::testing::Test {
 protected:
  std::unique_ptr<SQLiteStore> openStore() {
    SQLiteStoreOptions options;
    options.databasePath = home_.paths().ledgerPath();
    // Clock and timer come from the same scheduler, so the time the store reads and the time that
    // triggers its timers belong together.
    options.clock = &scheduler_.fakeClock();
    options.timer = &scheduler_;
    auto store = SQLiteStore::open(options);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().description());
    // Null after a failed open; the callers stop on it with ASSERT_NE.
    return store.ok() ? std::move(store).value() : nullptr;
  }
  void SetUp() override {
    store_ = openStore();
    ASSERT_NE(store_, nullptr);
  }

  // Only an error fails here: a duplicate or stale result is returned as it is, for the test to
  // judge.
  EventApplyResult applyOk(const NormalizedEvent& event) {
    auto result = store_->apply(event);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    return result.ok() ? std::move(result).value() : EventApplyResult{};
  }
  std::vector<AgentSession> sessionsOk() {
    auto list = store_->sessions();
    EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().description());
    return list.ok() ? std::move(list).value() : std::vector<AgentSession>{};
  }
  std::string ledgerPath() const { return home_.paths().ledgerPath(); }
  std::string snapshotPath() const { return home_.paths().snapshotPath(); }

  // The order of these members matters: the store holds pointers into scheduler_ and a file under
  // home_, so it is declared last and destroyed first.
  velmoran::testing::TempHome home_;
  velmoran::testing::ManualScheduler scheduler_{Instant::fromMillis(kT0)};
  std::unique_ptr<SQLiteStore> store_;
};

}  // namespace velmoran::ledger::ledger_fixtures
