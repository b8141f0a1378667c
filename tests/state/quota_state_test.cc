/*
 * Drives a Codex quota refresh from the request to the saved rows, with a reader that answers only
 * when told to. The refresh hands the reader a callback; the answer comes back through the
 * scheduler, its windows are saved to the ledger, the store takes the values over and the host is
 * asked to replan quota reminders. Other tests cut this path short with failed reads and saves, a
 * silent reader or a destroyed store. Answers are queued, so the scheduler has to run before
 * results are checked.
 */
#include <gtest/gtest.h>

#include "catalogs/codex_quota_reader.h"
#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using catalogs::CodexQuotaSnapshot;
using catalogs::CodexUsageReaderError;

// Holds each read until the test answers it, as a child process would.
class FakeCodexQuotaReader final : public catalogs::CodexQuotaReader {
 public:
  explicit FakeCodexQuotaReader(Scheduler& scheduler) : scheduler_(scheduler) {}
  // The timeout is recorded but not enforced, so a silent reader is given up only by the store's
  // own deadline. One callback is held at a time, and a new read replaces it.
  void read(double timeoutSeconds, Done done) override {
    timeouts.push_back(timeoutSeconds);
    pending_ = std::move(done);
  }
  void answer(Result<CodexQuotaSnapshot, CodexUsageReaderError> result) {
    // Posting makes the callback run from the scheduler and not inside answer. The callback is
    // moved out, so each answer needs a read before it.
    scheduler_.post([done = std::move(pending_), result = std::move(result)] { done(result); });
  }
  std::vector<double> timeouts;

 private:
  Scheduler& scheduler_;
  Done pending_;
};

class QuotaStateTest : public ::testing::Test {
 protected:
  // 10:00:00 UTC on 2025-03-01.
  const Instant ten = Instant::fromMillis(1'740'823'200'000);
  const Instant eleven = ten.plusSeconds(3600);
  velmoran::testing::ManualScheduler scheduler{ten};
  MemoryUserDefaults defaults;
  FakeStateLedger ledger{scheduler};
  FakeCodexQuotaReader reader{scheduler};
  CallbackHost host;
  // Declared after the scheduler, defaults, ledger, reader and host it works with, so that it is
  // destroyed before them.
  AppState store{scheduler, defaults};
  std::vector<bool> replans;

  void SetUp() override {
    store.quota().setReader(&reader);
    // A fixed format keeps the expected status texts independent of locale and time zone.
    store.quota().setShortDateTimeFormatter([](Instant at) { return "T" + std::to_string(at.millis); });
    host.onReplanQuotaReminders = [this](bool checkLow) { replans.push_back(checkLow); };
    store.setHost(host);
  }
  void attach() {
    store.attachPersistence(ledger);
    scheduler.runPending();
    // Attaching can ask for replans of its own. Dropping them lets a test compare the list with
    // just what it causes.
    replans.clear();
  }
  // In order: 40 left in the primary window and 75 in the secondary, lengths of 300 minutes (5
  // hours) and 10080 minutes (7 days), then the two reset times, the second unknown.
  CodexQuotaSnapshot fullReading() const { return {40, 75, 300, 10080, eleven, std::nullopt}; }
  // Refreshes with the reader's answer and lets the ledger answer too.
  void refreshWith(Result<CodexQuotaSnapshot, CodexUsageReaderError> answer) {
    store.quota().refresh();
    reader.answer(std::move(answer));
    scheduler.runPending();
  }
};

TEST_F(QuotaStateTest, ARefreshSavesEachWindowAndTakesTheValuesOver) {
  attach();
  store.quota().refresh();
  EXPECT_TRUE(store.quota().refreshing().get());
  EXPECT_EQ(store.quota().status().get(), "正在通过 Codex 读取额度…");
  EXPECT_EQ(reader.timeouts, std::vector<double>{15});
  // Moving the clock between request and answer tells the two times apart: observedAt must be two
  // seconds after ten, when the answer arrives.
  scheduler.advance(2);
  reader.answer(fullReading());
  scheduler.runPending();
  const Instant observed = ten.plusSeconds(2);

  ASSERT_EQ(ledger.usageSnapshots.size(), 2u);
  const auto& primary = ledger.usageSnapshots[0];
  EXPECT_EQ(primary.provider, "codex");
  EXPECT_EQ(primary.source, "codex_app_server");
  EXPECT_EQ(primary.windowName, "primary:300");
  EXPECT_EQ(primary.remainingValue, 40.0);
  EXPECT_EQ(primary.resetAt, eleven);
  EXPECT_EQ(primary.observedAt, observed);
  EXPECT_EQ(ledger.usageSnapshots[1].windowName, "secondary:10080");
  EXPECT_EQ(ledger.usageSnapshots[1].resetAt, std::nullopt);

  EXPECT_EQ(store.quota().primary().get(), 40);
  EXPECT_EQ(store.quota().secondary().get(), 75);
  EXPECT_EQ(store.quota().observedAt().get(), observed);
  EXPECT_EQ(store.quota().topDisplay(), (TopQuotaDisplay{"codex", 40, 75}));
  EXPECT_EQ(store.quota().chips().get().remaining, 40);
  EXPECT_EQ(store.quota().chips().get().periodRemaining, 75);
  EXPECT_EQ(store.quota().status().get(), "已从 Codex 读取额度；下次重置：T" + std::to_string(eleven.millis));
  // One request for the whole reading, not one for each window, and with the low-quota check asked
  // for.
  EXPECT_EQ(replans, std::vector<bool>{true});
  EXPECT_FALSE(store.quota().refreshing().get());

  // A later start loads what the refresh saved.
  MemoryUserDefaults otherDefaults;
  // Fresh defaults and no reader leave the ledger as the only source of the values expected below.
  AppState restarted{scheduler, otherDefaults};
  restarted.quota().setShortDateTimeFormatter([](Instant at) { return "T" + std::to_string(at.millis); });
  restarted.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_EQ(restarted.quota().topDisplay(), (TopQuotaDisplay{"codex", 40, 75}));
  EXPECT_EQ(restarted.quota().primaryResetAt().get(), eleven);
  EXPECT_EQ(restarted.quota().status().get(),
            "已载入本机缓存（T" + std::to_string(observed.millis) + "）；不会连接 Codex 网络接口");
}

// A reading replaces the whole one before it, so a window it lacks is cleared along with its
// length and reset time. Only the chips hold on to the last known figure. With no reset time to
// name, the status uses a different wording.
TEST_F(QuotaStateTest, AReplyWithOnlyASecondaryWindowReplacesThePrimary) {
  attach();
  refreshWith(fullReading());
  // With the earlier rows gone, a single row afterwards proves that no primary row was written.
  ledger.usageSnapshots.clear();
  refreshWith(CodexQuotaSnapshot{std::nullopt, 60, std::nullopt, 10080, std::nullopt, std::nullopt});
  ASSERT_EQ(ledger.usageSnapshots.size(), 1u);
  EXPECT_EQ(ledger.usageSnapshots[0].windowName, "secondary:10080");
  EXPECT_EQ(store.quota().primary().get(), std::nullopt);
  EXPECT_EQ(store.quota().primaryWindowMinutes().get(), std::nullopt);
  EXPECT_EQ(store.quota().primaryResetAt().get(), std::nullopt);
  EXPECT_EQ(store.quota().secondary().get(), 60);
  EXPECT_EQ(store.quota().chips().get().remaining, 40);  // kept from the earlier reading
  EXPECT_EQ(store.quota().chips().get().periodRemaining, 60);
  EXPECT_EQ(store.quota().status().get(), "已从 Codex 读取额度并保存本机缓存");
}

// Values that were read are shown even if they cannot be stored, and having no ledger counts as a
// failed save. The windows are saved in turn, primary first, and a failure ends the sequence.
TEST_F(QuotaStateTest, AFailedSaveStillTakesTheValuesOver) {
  struct Case {
    const char* name;
    bool attached;
    bool writeFails;
  };
  for (const Case& c : {Case{"no ledger", false, false}, Case{"the primary save fails", true, true}}) {
    SCOPED_TRACE(c.name);
    MemoryUserDefaults d;
    FakeStateLedger l{scheduler};
    AppState s{scheduler, d};
    s.quota().setReader(&reader);
    std::vector<bool> calls;
    CallbackHost h;
    h.onReplanQuotaReminders = [&calls](bool checkLow) { calls.push_back(checkLow); };
    s.setHost(h);
    if (c.attached) s.attachPersistence(l);
    scheduler.runPending();
    calls.clear();
    if (c.writeFails) l.writeError = ledger::StoreError::query("disk full");
    s.quota().refresh();
    reader.answer(fullReading());
    scheduler.runPending();
    EXPECT_TRUE(l.usageSnapshots.empty());  // the secondary is not tried after a failed primary
    EXPECT_EQ(s.quota().primary().get(), 40);
    EXPECT_EQ(s.quota().secondary().get(), 75);
    EXPECT_EQ(s.quota().status().get(), "已从 Codex 读取额度，但保存本机缓存失败");
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_FALSE(s.quota().refreshing().get());
  }
}

// A failed read changes the status and the provider's health text but leaves the values alone, so
// there is nothing new to plan for. The message follows from the error code; the detail "exit 1"
// does not appear in it.
TEST_F(QuotaStateTest, AFailedReadKeepsTheCachedValues) {
  attach();
  refreshWith(fullReading());
  replans.clear();
  refreshWith(Err(CodexUsageReaderError{CodexUsageReaderError::Code::AuthenticationRequired, "exit 1"}));
  const std::string reason =
      "codex_authentication_required：读取额度需要 Codex 当前已有的 ChatGPT 登录状态；本应用不会发起登录。";
  EXPECT_EQ(store.quota().status().get(), "在线读取失败，继续显示本机缓存：" + reason);
  EXPECT_EQ(store.connections().providerHealth().get().at("codex"), "额度读取失败：" + reason);
  EXPECT_EQ(store.quota().primary().get(), 40);
  EXPECT_EQ(store.quota().secondary().get(), 75);
  EXPECT_TRUE(replans.empty());
  EXPECT_FALSE(store.quota().refreshing().get());
}

// The deadline is the reader's timeout plus a grace period, which leaves a reader that keeps to
// its timeout room to report first. An answer after the deadline is ignored, so a refresh already
// reported as failed does not change the values later.
TEST_F(QuotaStateTest, AReaderThatNeverAnswersIsGivenUp) {
  attach();
  store.quota().refresh();
  scheduler.advance(QuotaState::kReadTimeoutSeconds + QuotaState::kReadGraceSeconds - 0.001);
  EXPECT_TRUE(store.quota().refreshing().get());
  scheduler.advance(0.001);
  EXPECT_FALSE(store.quota().refreshing().get());
  EXPECT_EQ(store.quota().status().get(),
            "在线读取失败，继续显示本机缓存：codex_quota_service_unavailable：Codex 额度服务暂时不可用。");
  reader.answer(fullReading());  // too late: dropped
  scheduler.runPending();
  EXPECT_EQ(store.quota().primary().get(), std::nullopt);
  EXPECT_TRUE(ledger.usageSnapshots.empty());
}

TEST_F(QuotaStateTest, ARefreshStartsOnlyWhenNothingRunsAndTheQuotaIsOn) {
  attach();
  store.quota().refresh();
  store.quota().refresh();  // a second press while the first runs
  store.quota().reloadCache();
  // The reader logs one timeout for each read, so a size of 1 shows that the second press never
  // reached it.
  EXPECT_EQ(reader.timeouts.size(), 1u);
  EXPECT_EQ(store.quota().status().get(), "正在通过 Codex 读取额度…");
  reader.answer(fullReading());
  scheduler.runPending();

  // runPending is held back until after the refresh, which keeps this load unfinished in the
  // meantime.
  store.quota().reloadCache();  // a cache load runs: a refresh is refused, status untouched
  const std::string loading = store.quota().status().get();
  store.quota().refresh();
  EXPECT_EQ(reader.timeouts.size(), 1u);
  EXPECT_EQ(store.quota().status().get(), loading);
  scheduler.runPending();

  store.quota().setEnabled(false);
  store.quota().refresh();
  EXPECT_EQ(reader.timeouts.size(), 1u);
  EXPECT_FALSE(store.quota().refreshing().get());

  store.quota().setEnabled(true);
  store.quota().setReader(nullptr);  // before the application installs one
  // With no reader there is no answer to wait for, so the refreshing flag must not stay set.
  store.quota().refresh();
  EXPECT_FALSE(store.quota().refreshing().get());
}

// 150 and -3 cannot be percentages and 0 is no window length, so both windows count as absent and
// no row is written. No valid reading came before, so the chips still show their starting figure
// of 56.
TEST_F(QuotaStateTest, ImpossibleValuesCountAsMissing) {
  attach();
  refreshWith(CodexQuotaSnapshot{150, -3, 0, 10080, eleven, std::nullopt});
  EXPECT_TRUE(ledger.usageSnapshots.empty());
  EXPECT_EQ(store.quota().primary().get(), std::nullopt);
  EXPECT_EQ(store.quota().primaryWindowMinutes().get(), std::nullopt);
  EXPECT_EQ(store.quota().secondary().get(), std::nullopt);
  EXPECT_EQ(store.quota().chips().get().remaining, 56);  // the chips keep their values

  // A window without a length is saved as "unknown" and never current.
  refreshWith(CodexQuotaSnapshot{30, std::nullopt, std::nullopt, std::nullopt, eleven, std::nullopt});
  ASSERT_EQ(ledger.usageSnapshots.size(), 1u);
  EXPECT_EQ(ledger.usageSnapshots[0].windowName, "primary:unknown");
  EXPECT_EQ(store.quota().primary().get(), 30);
  EXPECT_EQ(store.quota().primaryCurrent(), std::nullopt);
}

// The reader still holds the callback after the store is destroyed, so the callback itself must
// cope with that. Comparing the pending counts shows that the read deadline was cancelled and not
// left to fire.
TEST_F(QuotaStateTest, AnAnswerAfterTheStoreIsGoneDoesNothing) {
  const auto pendingBefore = scheduler.pendingCount();
  auto gone = std::make_unique<AppState>(scheduler, defaults);
  gone->quota().setReader(&reader);
  gone->quota().refresh();
  gone.reset();
  reader.answer(fullReading());
  EXPECT_NO_FATAL_FAILURE(scheduler.runPending());
  EXPECT_EQ(scheduler.pendingCount(), pendingBefore);  // its read deadline went with it
}

// Of the values tried, 5, 10 and 20 are stored as given, while 15 and -1 become 10. Five threshold
// calls and one switch call make six requests, none with the low-quota check. The store is not
// attached here, so loading adds no requests.
TEST_F(QuotaStateTest, TheSwitchAndTheThresholdAskForAReplan) {
  for (const auto& [given, stored] : std::vector<std::pair<int, int>>{{15, 10}, {20, 20}, {5, 5}, {-1, 10}, {10, 10}}) {
    SCOPED_TRACE(given);
    store.quota().setLowThresholdPercent(given);
    EXPECT_EQ(store.preferences().quotaLowThresholdPercent().get(), stored);
  }
  store.quota().setEnabled(false);
  EXPECT_FALSE(store.quota().enabled().get());
  EXPECT_EQ(replans, std::vector<bool>(6, false));  // also when the value did not change
}

}  // namespace
}  // namespace velmoran::state
