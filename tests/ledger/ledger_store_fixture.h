#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ledger/normalized_event.h"
#include "ledger/raw_database.h"
#include "ledger/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace velmoran::ledger::ledger_store_fixture {

// 2025-03-01T08:15:30.250Z: the fixtures' "now".
inline constexpr std::int64_t kFixtureNow = 1'740'816'930'250;

inline Instant at(std::int64_t millis) { return Instant::fromMillis(millis); }
// kFixtureNow moved by seconds (negative: earlier).
inline Instant nowPlus(double seconds) { return at(kFixtureNow).plusSeconds(seconds); }

// A hook event as a projector would build it; the identifier comes from the
// session, type and time unless given.
inline NormalizedEvent hookEvent(const std::string& provider, const std::string& sessionID, AgentEventType type,
                                 Instant occurredAt, std::map<std::string, std::string> payload = {},
                                 std::string source = "hook", std::string eventID = {}) {
  NormalizedEvent event;
  event.provider = provider;
  event.source = std::move(source);
  event.sessionID = sessionID;
  event.type = type;
  event.occurredAt = occurredAt;
  event.payload = std::move(payload);
  event.payloadDigest = NormalizedEvent::digest(event.payload);
  event.eventID = eventID.empty() ? "ev-" + sessionID + "-" + std::string(rawValue(type)) + "-" +
                                        std::to_string(occurredAt.millis)
                                  : std::move(eventID);
  return event;
}

// A fresh ledger in a temporary home, opened read-write with a fake clock.
// The snapshot is written only by flushSnapshot(), so snapshotWrites() tells
// whether an operation marked it dirty.
class LedgerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = openStore();
    ASSERT_NE(store_, nullptr);
  }

  std::unique_ptr<SQLiteStore> openStore() {
    SQLiteStoreOptions options;
    options.databasePath = ledgerPath();
    options.clock = &clock_;
    auto opened = SQLiteStore::open(options);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().description());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  // Closes the store, drops every write bit of the file and opens it again:
  // the store serves it read-only.
  void reopenReadOnly() {
    store_.reset();
    ::chmod(ledgerPath().c_str(), 0444);
    store_ = openStore();
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_->isReadOnly());
  }

  std::string ledgerPath() const { return home_.paths().ledgerPath(); }
  void writeSnapshotFile(const std::string& bytes) {
    std::ofstream(home_.paths().snapshotPath(), std::ios::binary | std::ios::trunc) << bytes;
  }
  raw_database::RawDatabase& raw() {
    if (!raw_) raw_ = std::make_unique<raw_database::RawDatabase>(ledgerPath());
    return *raw_;
  }

  // Applies an event that must be applied.
  AgentSession applyOrFail(const NormalizedEvent& event) {
    auto result = store_->apply(event);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    if (!result.ok()) return {};
    EXPECT_EQ(result->kind, EventApplyResult::Kind::Applied) << event.eventID;
    return result->session.value_or(AgentSession{});
  }

  // Writes an event row behind apply's back: what a crash between the event
  // and its session update, or an older build, can leave.
  void storeEventOnly(const NormalizedEvent& event) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw().get(), "INSERT INTO task_events VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    const std::string json = event.encoded().value();
    const std::string type(rawValue(event.type));
    for (const auto& [index, text] : std::map<int, const std::string*>{{1, &event.eventID},
                                                                      {2, &event.provider},
                                                                      {3, &event.sessionID},
                                                                      {4, &type},
                                                                      {7, &event.payloadDigest},
                                                                      {8, &json}}) {
      sqlite3_bind_text(stmt, index, text->c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(stmt, 5, event.occurredAt.millis);
    sqlite3_bind_int64(stmt, 6, clock_.now().millis);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }

  std::optional<AgentSession> stored(const std::string& provider, const std::string& sessionID) {
    auto all = store_->sessions();
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return std::nullopt;
    for (const AgentSession& s : *all) {
      if (s.provider == provider && s.sessionID == sessionID) return s;
    }
    return std::nullopt;
  }

  // Snapshot files written by a flush now: 1 after an operation that marked
  // the snapshot dirty, 0 otherwise.
  std::int64_t snapshotWrites() {
    const std::int64_t before = store_->snapshotWriteCount();
    EXPECT_TRUE(store_->flushSnapshot().ok());
    return store_->snapshotWriteCount() - before;
  }

  // Every row of the ledger's tables that operations change, for
  // "nothing changed" comparisons.
  std::vector<std::string> ledgerRows() {
    std::vector<std::string> rows;
    for (const char* table : {"providers", "sessions", "ignored_sessions", "tasks", "task_events", "work_intervals",
                              "interaction_requests", "interaction_attempts", "usage_snapshots", "settings"}) {
      for (std::string& row : raw().rows(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2")) {
        rows.push_back(std::string(table) + ": " + row);
      }
    }
    return rows;
  }

  velmoran::testing::TempHome home_;
  velmoran::testing::FakeClock clock_{Instant::fromMillis(kFixtureNow)};
  std::unique_ptr<SQLiteStore> store_;
  std::unique_ptr<raw_database::RawDatabase> raw_;
};

}  // namespace velmoran::ledger::ledger_store_fixture
