// Codex evidence, rollout starts, thread titles and the one-time history
// hiding.
#include "ledger/ledger_store_fixture.h"

namespace velmoran::ledger {
namespace {

using ledger_store_fixture::at;
using ledger_store_fixture::hookEvent;
using ledger_store_fixture::kFixtureNow;
using ledger_store_fixture::LedgerStoreTest;

// Base time for the tests, 600'000 before kFixtureNow, so offsets such as kStart + 5000 still lie
// earlier than the fixture's now.
constexpr std::int64_t kStart = kFixtureNow - 600'000;

// The defaults describe evidence the store accepts, so a test changes only the argument it is
// about. The parameters put source before result while the returned struct takes result first; as
// both are strings, swapping them would still compile.
CodexTerminalEvidence evidence(const std::string& session, std::int64_t endedAt, std::string source = "rollout",
                               std::string result = "completed", std::string eventType = "task_complete") {
  return {session, std::move(result), at(endedAt), std::move(source), std::move(eventType)};
}

// Each test starts with a working Codex session s1 whose only event is at kStart, and with the
// snapshot count already read.
class CodexEvidenceTest : public LedgerStoreTest {
 protected:
  void SetUp() override {
    LedgerStoreTest::SetUp();
    applyOrFail(hookEvent("codex", "s1", AgentEventType::SessionStarted, at(kStart)));
    // Reading the count also resets it, which is why later checks in a test count only the writes
    // made since the previous read.
    ASSERT_EQ(snapshotWrites(), 1);
  }
  // Separates the two ways of not applying: a store error fails the test, while evidence the store
  // declines comes back as nullopt without failure. Tests that expect an error must therefore call
  // store_ directly.
  std::optional<AgentSession> applyEvidence(const CodexTerminalEvidence& e) {
    auto result = store_->applyCodexTerminalEvidence(e);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    return result.ok() ? *result : std::nullopt;
  }
};

TEST_F(CodexEvidenceTest, EvidenceEndsTheSessionOnceLikeAnAppliedEvent) {
  // Plants a submitted request with a pending attempt on s1, so the test can see what ending the
  // session does to an answer that was still awaiting confirmation.
  raw().exec("INSERT INTO interaction_requests VALUES ('r1','codex','s1','approval','{}','submitted',1,NULL);"
             "INSERT INTO interaction_attempts VALUES ('a1','r1','n1',1,'submitted_allow_once','pending',NULL);");
  const auto ended = applyEvidence(evidence("s1", kStart + 5000, "rollout", "failed"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, AgentSessionState::Failed);
  EXPECT_EQ(ended->lastActivityAt, at(kStart + 5000));
  // The returned session must equal the stored row, so a caller may use it without reading the
  // ledger again.
  EXPECT_EQ(*stored("codex", "s1"), *ended);
  EXPECT_EQ(raw().value("SELECT source FROM sessions WHERE id='s1'"), "rollout");
  // The interval and the task close at the time the evidence gives. No WHERE is needed because s1
  // is the only session here.
  EXPECT_EQ(raw().value("SELECT end_at FROM work_intervals"), std::to_string(kStart + 5000));
  EXPECT_EQ(raw().value("SELECT state, ended_at FROM tasks"), "failed|" + std::to_string(kStart + 5000));
  // The session ended before the answer was confirmed, so the request becomes unconfirmed. The
  // attempt still shows in its status that allow once was chosen, with the reason in error_code.
  EXPECT_EQ(raw().value("SELECT state FROM interaction_requests"), "unconfirmed");
  EXPECT_EQ(raw().value("SELECT status, error_code FROM interaction_attempts"),
            "unconfirmed_allow_once|provider_closed_without_confirmation");
  // The end is also logged as a session_ended event with a hash-based id. SQLite's LIKE gives 1
  // for a match, hence the 1 at both ends of the expected row.
  EXPECT_EQ(raw().value("SELECT event_id LIKE 'external-rollout-sha256:%', event_type, occurred_at, "
                        "payload_json LIKE '%\"summary_hash\":\"sha256:%' FROM task_events "
                        "WHERE event_type='session_ended'"),
            "1|session_ended|" + std::to_string(kStart + 5000) + "|1");
  // Session, task, interval, interaction and event changes together cost a single snapshot write.
  EXPECT_EQ(snapshotWrites(), 1);

  // The same evidence again: recorded already, nothing changes.
  const auto rows = ledgerRows();
  EXPECT_FALSE(applyEvidence(evidence("s1", kStart + 5000, "rollout", "failed")));
  EXPECT_EQ(ledgerRows(), rows);
  EXPECT_EQ(snapshotWrites(), 0);
}

TEST_F(CodexEvidenceTest, OnlyWorkingOrPlanWaitingSessionsAreEnded) {
  // The evidence below is 4000 later than this event, so its refusal comes from the
  // WaitingApproval state and not from its time.
  applyOrFail(hookEvent("codex", "s1", AgentEventType::ApprovalRequested, at(kStart + 1000)));
  EXPECT_FALSE(applyEvidence(evidence("s1", kStart + 5000)));
  EXPECT_EQ(stored("codex", "s1")->state, AgentSessionState::WaitingApproval);

  applyOrFail(hookEvent("codex", "s2", AgentEventType::PlanRequested, at(kStart)));
  const auto ended = applyEvidence(evidence("s2", kStart + 5000, "catalog", "cancelled", "interrupted"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, AgentSessionState::Cancelled);

  // Evidence for a session the ledger doesn't hold creates none and is not an error.
  EXPECT_FALSE(applyEvidence(evidence("unknown", kStart + 5000)));
}

TEST_F(CodexEvidenceTest, CatalogEvidenceDefersToARolloutDrivenSession) {
  // Unlike the other sessions here, this one is started with source rollout, which makes catalog
  // evidence yield to it.
  applyOrFail(hookEvent("codex", "r", AgentEventType::SessionStarted, at(kStart), {}, "rollout"));
  EXPECT_FALSE(applyEvidence(evidence("r", kStart + 5000, "catalog")));
  EXPECT_EQ(stored("codex", "r")->state, AgentSessionState::Working);
  // Same session and same time, with only the source changed: this shows that the refusal above
  // was due to the source and left nothing behind that blocks rollout evidence.
  EXPECT_TRUE(applyEvidence(evidence("r", kStart + 5000, "rollout")));
}

TEST_F(CodexEvidenceTest, EvidenceMustBeStrictlyLaterThanTheLatestEvent) {
  // Moves the latest event to kStart + 3000. Evidence at that same time loses the tie, and 3001 is
  // the first offset that ends the session.
  applyOrFail(hookEvent("codex", "s1", AgentEventType::ToolStarted, at(kStart + 3000)));
  EXPECT_FALSE(applyEvidence(evidence("s1", kStart + 3000)));
  EXPECT_EQ(stored("codex", "s1")->state, AgentSessionState::Working);
  EXPECT_TRUE(applyEvidence(evidence("s1", kStart + 3001)));
}

TEST_F(CodexEvidenceTest, UnusableEvidenceIsIgnoredWithoutTouchingTheLedger) {
  const struct {
    const char* name;
    CodexTerminalEvidence e;
  } cases[] = {
      {"unknown source", evidence("s1", kStart + 5000, "file")},
      {"unknown result", evidence("s1", kStart + 5000, "rollout", "closed")},
      {"empty session id", evidence("", kStart + 5000)},
      {"session id of 161 bytes", evidence(std::string(161, 's'), kStart + 5000)},
      {"session id with a control character", evidence("s1\x7f", kStart + 5000)},
      {"empty event type", evidence("s1", kStart + 5000, "rollout", "completed", "")},
      {"event type of 81 bytes", evidence("s1", kStart + 5000, "rollout", "completed", std::string(81, 't'))},
      {"event type with a zero-width joiner", evidence("s1", kStart + 5000, "rollout", "completed", "a\u200db")},
  };
  const auto rows = ledgerRows();
  for (const auto& c : cases) {
    // Names the failing row in the output, since all rows share the same expectation.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(applyEvidence(c.e));
  }
  EXPECT_EQ(ledgerRows(), rows);
  EXPECT_EQ(snapshotWrites(), 0);
}

TEST_F(CodexEvidenceTest, AProjectNameTheEventCannotCarryIsLeftOutAndAHiddenSessionStaysHidden) {
  // Written by SQL to put a 129-byte name straight into the row. Ending the session must neither
  // fail on it nor shorten or clear it, and must not reset hidden.
  raw().exec("UPDATE sessions SET project_name = '" + std::string(129, 'p') + "', hidden = 1 WHERE id = 's1'");
  const auto ended = applyEvidence(evidence("s1", kStart + 5000));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, AgentSessionState::Completed);
  EXPECT_EQ(ended->projectName, std::string(129, 'p'));
  EXPECT_TRUE(ended->isHidden);
  EXPECT_EQ(raw().value("SELECT hidden, project_name = '" + std::string(129, 'p') + "' FROM sessions"), "1|1");
}

TEST_F(CodexEvidenceTest, ReadOnlyLedgerRefusesUsableEvidence) {
  reopenReadOnly();
  // The source is unknown, so the evidence is dismissed before the read-only check matters: the
  // outer result is ok and the inner optional empty. Only usable evidence, as in the next call,
  // reaches the error.
  EXPECT_FALSE(store_->applyCodexTerminalEvidence(evidence("s1", kStart + 5000, "other")).value().has_value());
  auto refused = store_->applyCodexTerminalEvidence(evidence("s1", kStart + 5000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, StoreError::Code::ReadOnly);
}

class RolloutStartTest : public LedgerStoreTest {
 protected:
  // The last argument combines session and time, so two starts of one session at different times
  // don't share it.
  NormalizedEvent rolloutStart(const std::string& session, std::int64_t when) {
    return hookEvent("codex", session, AgentEventType::SessionStarted, at(when), {}, "rollout",
                     "rollout-" + session + "-" + std::to_string(when));
  }
  // True means the store took the start. A store error fails the test and also gives false, so a
  // plain refusal is false without a failure.
  bool recover(const NormalizedEvent& event) {
    auto result = store_->recoverCodexRolloutStart(event);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description());
    return result.ok() && *result;
  }
};

TEST_F(RolloutStartTest, AStartRevivesOnlyWhatIsNotActiveAndNotNewer) {
  // A start for a session the ledger has never seen creates it as working.
  EXPECT_TRUE(recover(rolloutStart("new", kStart)));
  EXPECT_EQ(stored("codex", "new")->state, AgentSessionState::Working);
  EXPECT_FALSE(recover(rolloutStart("new", kStart + 1000)));  // working already

  applyOrFail(hookEvent("codex", "done", AgentEventType::SessionEnded, at(kStart), {{"result", "completed"}}));
  EXPECT_FALSE(recover(rolloutStart("done", kStart)));  // ended at that very time
  // One unit past the end is enough: the start must be strictly later than the stored end, as the
  // tie above shows.
  EXPECT_TRUE(recover(rolloutStart("done", kStart + 1)));

  applyOrFail(hookEvent("codex", "ignored", AgentEventType::SessionEnded, at(kStart), {{"result", "completed"}}));
  ASSERT_TRUE(store_->setIgnored(true, "codex", "ignored").ok());
  // The start is 1000 later than the end and would revive an ordinary session, so the ignored mark
  // alone refuses it.
  EXPECT_FALSE(recover(rolloutStart("ignored", kStart + 1000)));

  applyOrFail(hookEvent("codex", "child", AgentEventType::SessionEnded, at(kStart), {{"result", "completed"}}));
  // Makes the ended session a child of another one; a later start then no longer revives it.
  raw().exec("UPDATE sessions SET parent_session_id = 'p' WHERE id = 'child'");
  EXPECT_FALSE(recover(rolloutStart("child", kStart + 1000)));
}

TEST_F(RolloutStartTest, ADetectedSessionIsRevivedUnlessItsEventsAreNewer) {
  // The catalog's last time is kFixtureNow, 599'000 after the start tried below. It doesn't block
  // the revival, because only event times are weighed for a detected session.
  ASSERT_TRUE(store_->synchronizeCodexThreadCatalog(
                       {{"cat", "Thread", std::nullopt, std::nullopt, at(kStart), at(kFixtureNow), std::nullopt}})
                  .ok());
  // Detected with a catalog time after the start and no events: revived.
  EXPECT_TRUE(recover(rolloutStart("cat", kStart + 1000)));
  EXPECT_EQ(stored("codex", "cat")->state, AgentSessionState::Working);

  ASSERT_TRUE(store_->synchronizeCodexThreadCatalog(
                       {{"cat2", "Thread", std::nullopt, std::nullopt, at(kStart), at(kStart), std::nullopt}})
                  .ok());
  applyOrFail(hookEvent("codex", "cat2", AgentEventType::SessionDetected, at(kStart + 2000)));
  // Forces the state to detected whatever the event left, so the refusal below rests on the tie
  // between the event and the start, both at kStart + 2000.
  raw().exec("UPDATE sessions SET state = 'detected' WHERE id = 'cat2'");
  EXPECT_FALSE(recover(rolloutStart("cat2", kStart + 2000)));
}

TEST_F(RolloutStartTest, ReadOnlyLedgerGivesApplysError) {
  reopenReadOnly();
  auto refused = store_->recoverCodexRolloutStart(rolloutStart("new", kStart));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, StoreError::Code::ReadOnly);
}

class CodexHistoryTest : public LedgerStoreTest {
 protected:
  void SetUp() override {
    LedgerStoreTest::SetUp();
    // The rows differ from hook-detected in the traits that matter to the hiding: source, pinned,
    // hidden, state or provider. Raw SQL adds nothing to the snapshot count, so the tests need no
    // reset.
    raw().exec("INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1),"
               "('workbuddy','WorkBuddy',1,'connected','{}',NULL,1);"
               "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision, "
               "hidden, pinned) VALUES "
               "('hook-detected','codex','t','detected','hook',1,2,1,0,0),"
               "('catalog-detected','codex','t','detected','codex_catalog',1,2,0,0,0),"
               "('pinned-detected','codex','t','detected','hook',1,2,1,0,1),"
               "('hidden-detected','codex','t','detected','hook',1,2,1,1,0),"
               "('working','codex','t','working','hook',1,2,1,0,0),"
               "('other-provider','workbuddy','t','detected','hook',1,2,1,0,0);");
  }
  std::vector<std::string> hiddenIDs() { return raw().rows("SELECT id FROM sessions WHERE hidden = 1 ORDER BY id"); }
};

TEST_F(CodexHistoryTest, DetectedCodexHistoryIsHiddenOncePerLedger) {
  auto hidden = store_->hideHistoricalCodexSessionsIfNeeded();
  ASSERT_TRUE(hidden.ok());
  // Counts only newly hidden sessions: hook-detected and catalog-detected. The list below has
  // three names because hidden-detected was hidden beforehand; the pinned, working and WorkBuddy
  // rows are spared.
  EXPECT_EQ(*hidden, 2);
  EXPECT_EQ(hiddenIDs(), (std::vector<std::string>{"catalog-detected", "hidden-detected", "hook-detected"}));
  EXPECT_EQ(raw().value("SELECT value_json FROM settings WHERE key = 'codex_detected_history_hidden_v2'"), "1");
  EXPECT_EQ(snapshotWrites(), 1);

  // Shows a session again after the hiding. The stored marker makes the second call return 0, so
  // this choice isn't undone.
  ASSERT_TRUE(store_->setHidden(false, "codex", "hook-detected").ok());
  auto again = store_->hideHistoricalCodexSessionsIfNeeded();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(hiddenIDs(), (std::vector<std::string>{"catalog-detected", "hidden-detected"}));
}

TEST_F(CodexHistoryTest, TheCatalogMarkerSparesCatalogSessions) {
  // With this older marker present but the v2 one absent, the hiding still runs but skips
  // codex_catalog rows, leaving hook-detected as the only one to hide.
  ASSERT_TRUE(store_->setSettingData("1", "codex_catalog_history_hidden_v1").ok());
  auto hidden = store_->hideHistoricalCodexSessionsIfNeeded();
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(*hidden, 1);
  EXPECT_EQ(hiddenIDs(), (std::vector<std::string>{"hidden-detected", "hook-detected"}));
}

TEST_F(CodexHistoryTest, ReadOnlyLedgerRefusesTheHiding) {
  reopenReadOnly();
  auto refused = store_->hideHistoricalCodexSessionsIfNeeded();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, StoreError::Code::ReadOnly);
}

TEST_F(LedgerStoreTest, ThreadTitlesReplaceStoredTitlesUnlessPlaceholderOrUnsafe) {
  applyOrFail(hookEvent("codex", "a", AgentEventType::SessionStarted, at(kStart)));
  applyOrFail(hookEvent("codex", "b", AgentEventType::SessionStarted, at(kStart)));
  // Same id under another provider, to prove that titles are matched by provider as well as id.
  applyOrFail(hookEvent("workbuddy", "a", AgentEventType::SessionStarted, at(kStart)));
  ASSERT_EQ(snapshotWrites(), 1);
  const std::string kept = stored("codex", "b")->title;
  auto summary = [](const std::string& id, const std::string& title) {
    return CodexThreadSummary{id, title, std::nullopt, std::nullopt, at(kStart), at(kStart), std::nullopt};
  };
  // One good title, then four refused ones for b: placeholder, line break, 481 bytes and empty. An
  // id without a session adds no row. Refused entries don't fail the batch, and all seven together
  // cause one snapshot write.
  ASSERT_TRUE(store_->updateCodexSessionTitles({summary("a", "Fix the parser"), summary("b", "Codex 会话"),
                                                summary("b", "bad\ntitle"), summary("b", std::string(481, 't')),
                                                summary("b", ""), summary("missing", "Nobody"),
                                                summary(std::string(161, 'a'), "Too long")})
                  .ok());
  EXPECT_EQ(stored("codex", "a")->title, "Fix the parser");
  EXPECT_EQ(stored("codex", "b")->title, kept);
  EXPECT_NE(stored("workbuddy", "a")->title, "Fix the parser");
  EXPECT_EQ(raw().count("sessions"), 3);
  EXPECT_EQ(snapshotWrites(), 1);

  // Marked even when nothing changed.
  ASSERT_TRUE(store_->updateCodexSessionTitles({}).ok());
  EXPECT_EQ(snapshotWrites(), 1);
}

TEST_F(LedgerStoreTest, SetSessionTitleIgnoresEmptyIdentifiersAndUnsafeTitles) {
  applyOrFail(hookEvent("deepseek", "d", AgentEventType::SessionStarted, at(kStart)));
  ASSERT_EQ(snapshotWrites(), 1);
  const std::string original = stored("deepseek", "d")->title;
  // Each row has a single fault: empty provider, empty id, empty title, an invisible U+200E in the
  // title, or 481 bytes.
  for (const auto& [provider, id, title] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "d", "T"}, {"deepseek", "", "T"}, {"deepseek", "d", ""}, {"deepseek", "d", "a\u200eb"},
           {"deepseek", "d", std::string(481, 't')}}) {
    ASSERT_TRUE(store_->setSessionTitle(provider, id, title).ok());
  }
  EXPECT_EQ(stored("deepseek", "d")->title, original);
  // Ignored calls return ok but write no snapshot, unlike updateCodexSessionTitles, which writes
  // one even for an empty list.
  EXPECT_EQ(snapshotWrites(), 0);
  // Together with the 481-byte row above, this fixes the longest accepted title at 480 bytes.
  ASSERT_TRUE(store_->setSessionTitle("deepseek", "d", std::string(480, 't')).ok());
  EXPECT_EQ(stored("deepseek", "d")->title, std::string(480, 't'));
  EXPECT_EQ(snapshotWrites(), 1);

  reopenReadOnly();
  // Here the read-only check comes before the arguments are looked at: empty identifiers, ignored
  // with ok on a writable ledger, give the error. applyCodexTerminalEvidence does it the other way
  // round.
  EXPECT_EQ(store_->setSessionTitle("", "", "").error().code, StoreError::Code::ReadOnly);
  EXPECT_EQ(store_->updateCodexSessionTitles({}).error().code, StoreError::Code::ReadOnly);
}

}  // namespace
}  // namespace velmoran::ledger
