/*
 * Runs session maintenance on a ledger and checks both the returned report and the rows left
 * behind. The fixture tests start from the same four sessions. Startup maintenance goes through
 * three named steps in order; the tests let them succeed, reopen the ledger read-only, or plant
 * SQL triggers that abort some of them, to show that a failing step does not stop the others. The
 * periodic check and its schedule are tested separately.
 */
#include "ledger/session_maintenance.h"

#include "ledger/ledger_store_fixture.h"

namespace velmoran::ledger {
namespace {

using ledger_store_fixture::at;
using ledger_store_fixture::hookEvent;
using ledger_store_fixture::kFixtureNow;
using ledger_store_fixture::LedgerStoreTest;

constexpr std::int64_t kDay = 86'400'000;

class SessionMaintenanceTest : public LedgerStoreTest {
 protected:
  void SetUp() override {
    LedgerStoreTest::SetUp();
    // A Codex session whose last events ended it, a detected Codex session,
    // and a WorkBuddy and a Codex session quiet for a day.
    const std::int64_t t = kFixtureNow - 600'000;
    applyOrFail(hookEvent("codex", "ended", AgentEventType::SessionStarted, at(t)));
    // Only the event is stored, so the session row still says Working although its last event
    // ended it. That mismatch is what the reconciliation step has to find and correct.
    storeEventOnly(hookEvent("codex", "ended", AgentEventType::SessionEnded, at(t + 1000), {{"result", "completed"}}));
    applyOrFail(hookEvent("codex", "detected", AgentEventType::SessionDetected, at(t)));
    applyOrFail(hookEvent("workbuddy", "quiet", AgentEventType::UserPrompt, at(kFixtureNow - kDay)));
    applyOrFail(hookEvent("codex", "quiet", AgentEventType::UserPrompt, at(kFixtureNow - kDay)));
  }
};

TEST_F(SessionMaintenanceTest, StartupRunsTheThreeStepsInOrderWithoutANotice) {
  const MaintenanceReport report = SessionMaintenance::runStartup(*store_, at(kFixtureNow));
  EXPECT_EQ(report.completedSteps,
            (std::vector<std::string>{"会话状态对账", "Codex 历史隐藏", "非 Codex 陈旧会话检查"}));
  EXPECT_TRUE(report.skippedSteps.empty());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_FALSE(report.backendNotice());

  // Each step leaves its mark: reconciliation moves ended from working to completed, hiding sets
  // the flag on the detected Codex session, and the stale check closes the WorkBuddy one. The
  // Codex session quiet for just as long stays working.
  EXPECT_EQ(raw().rows("SELECT provider_id, id, state, hidden, COALESCE(error_code, '') FROM sessions ORDER BY 1, 2"),
            (std::vector<std::string>{"codex|detected|detected|1|", "codex|ended|completed|0|",
                                      "codex|quiet|working|0|", "workbuddy|quiet|closed|0|stale_no_activity"}));
}

TEST_F(SessionMaintenanceTest, ReadOnlyLedgerIsSkippedWithItsNoticeAndLeftUntouched) {
  reopenReadOnly();
  // The snapshot is taken after reopening, so a difference at the end could only come from the
  // maintenance run.
  const auto rows = ledgerRows();
  const MaintenanceReport report = SessionMaintenance::runStartup(*store_, at(kFixtureNow));
  EXPECT_TRUE(report.completedSteps.empty());
  // A read-only ledger counts as skipped, not failed: the step names move to this list, failures
  // stay empty, and the notice gives the reason.
  EXPECT_EQ(report.skippedSteps,
            (std::vector<std::string>{"会话状态对账", "Codex 历史隐藏", "非 Codex 陈旧会话检查"}));
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.backendNotice(), "启动维护已跳过：本地数据库只读");
  EXPECT_EQ(ledgerRows(), rows);
}

TEST_F(SessionMaintenanceTest, AFailedStepIsReportedAndTheOthersStillRun) {
  // Reconciliation rewrites the state of Codex sessions; this refuses it.
  raw().exec("CREATE TRIGGER refuse_state BEFORE UPDATE OF state ON sessions WHEN NEW.provider_id = 'codex' "
             "BEGIN SELECT RAISE(ABORT, 'state is frozen'); END");
  const MaintenanceReport report = SessionMaintenance::runStartup(*store_, at(kFixtureNow));
  // The trigger fires only for updates of the state column on Codex rows, so setting the hidden
  // flag and closing the WorkBuddy session still go through.
  EXPECT_EQ(report.completedSteps, (std::vector<std::string>{"Codex 历史隐藏", "非 Codex 陈旧会话检查"}));
  ASSERT_EQ(report.failures.size(), 1u);
  // 1811 is SQLite's extended code for a constraint raised by a trigger, 19 + 7 * 256, and the
  // text after it is the RAISE message.
  EXPECT_EQ(report.failures[0], "会话状态对账失败：SQLite error 1811: state is frozen");
  EXPECT_EQ(report.backendNotice(), "启动维护部分失败：会话状态对账失败：SQLite error 1811: state is frozen");
  EXPECT_EQ(stored("workbuddy", "quiet")->state, AgentSessionState::Closed);
  EXPECT_EQ(stored("codex", "ended")->state, AgentSessionState::Working);  // rolled back
}

TEST_F(SessionMaintenanceTest, TwoFailuresAreJoinedInStepOrder) {
  // This state trigger has no provider condition, so it stops both the reconciliation and the
  // stale check, while the settings trigger stops the hiding step between them. The notice joins
  // all three messages with "；".
  raw().exec("CREATE TRIGGER refuse_state BEFORE UPDATE OF state ON sessions "
             "BEGIN SELECT RAISE(ABORT, 'frozen'); END;"
             "CREATE TRIGGER refuse_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'no settings'); END");
  const MaintenanceReport report = SessionMaintenance::runStartup(*store_, at(kFixtureNow));
  EXPECT_TRUE(report.completedSteps.empty());
  EXPECT_EQ(report.backendNotice(),
            "启动维护部分失败：会话状态对账失败：SQLite error 1811: frozen；"
            "Codex 历史隐藏失败：SQLite error 1811: no settings；"
            "非 Codex 陈旧会话检查失败：SQLite error 1811: frozen");
  // The hiding rolled back with its marker, so it runs again next time.
  EXPECT_EQ(raw().count("settings"), 0);
  EXPECT_EQ(raw().value("SELECT hidden FROM sessions WHERE id = 'detected'"), "0");
}

TEST_F(SessionMaintenanceTest, ThePeriodicCheckClosesOnlyQuietNonCodexSessions) {
  auto closed = SessionMaintenance::runPeriodicNonCodexCheck(*store_, at(kFixtureNow));
  ASSERT_TRUE(closed.ok());
  ASSERT_EQ(closed->size(), 1u);
  // The identifier joins provider and session id with a colon, which keeps the two sessions named
  // quiet apart.
  EXPECT_EQ(closed->front().id(), "workbuddy:quiet");
  EXPECT_EQ(stored("codex", "quiet")->state, AgentSessionState::Working);

  reopenReadOnly();
  // Unlike startup, which reports a read-only ledger as skipped steps, the periodic check returns
  // it as an error to its caller.
  auto refused = SessionMaintenance::runPeriodicNonCodexCheck(*store_, at(kFixtureNow));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, StoreError::Code::ReadOnly);
}

TEST(SessionMaintenanceScheduleTest, PeriodicCheckIsDueEveryFiveMinutes) {
  const Instant last = at(kFixtureNow);
  // With no earlier run the check is due at once.
  EXPECT_TRUE(SessionMaintenance::shouldRunPeriodicCheck(std::nullopt, last));
  EXPECT_FALSE(SessionMaintenance::shouldRunPeriodicCheck(last, last.plusSeconds(299)));
  // The limit is an exact 300 seconds: 299.999 must not be rounded up to it.
  EXPECT_FALSE(SessionMaintenance::shouldRunPeriodicCheck(last, last.plusSeconds(299.999)));
  EXPECT_TRUE(SessionMaintenance::shouldRunPeriodicCheck(last, last.plusSeconds(300)));
  // A clock that has gone back a second does not make the check due.
  EXPECT_FALSE(SessionMaintenance::shouldRunPeriodicCheck(last, last.plusSeconds(-1)));
  EXPECT_EQ(SessionMaintenance::nonCodexProviders(),
            (std::set<std::string>{"workbuddy", "antigravity", "deepseek"}));
}

}  // namespace
}  // namespace velmoran::ledger
