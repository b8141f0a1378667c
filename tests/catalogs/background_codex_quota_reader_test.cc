#include "catalogs/background_codex_quota_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "catalogs/codex_peer_fixture.h"
#include "platform/worker_pool.h"
#include "support/manual_scheduler.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::kInitializeResponse;

class BackgroundCodexQuotaReaderTest : public ::testing::Test {
 protected:
  WorkerPool pool{"quota-test", 1};
  testing::ManualScheduler main;

  // Reads through the pool and runs the main loop until the answer arrives.
  std::optional<Result<CodexQuotaSnapshot, CodexUsageReaderError>> readWith(const FakeCodexHome& home,
                                                                           double timeoutSeconds) {
    BackgroundCodexQuotaReader reader{pool, main, home.options()};
    std::optional<Result<CodexQuotaSnapshot, CodexUsageReaderError>> answer;
    reader.read(timeoutSeconds, [&answer](auto result) { answer.emplace(std::move(result)); });
    EXPECT_EQ(main.runPending(), 0u);  // never answered from inside read()
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answer && std::chrono::steady_clock::now() < giveUp) {
      pool.submit([] {}).wait();  // the read has finished once the pool is idle
      main.runPending();
    }
    return answer;
  }
};

TEST_F(BackgroundCodexQuotaReaderTest, AnswersOnTheMainThreadWithTheSnapshot) {
  FakeCodexHome home;
  home.script({"expect", "send " + kInitializeResponse, "expect", "expect",
               R"(send {"id":1,"result":{"rateLimits":{"secondary":{"usedPercent":40,"windowDurationMins":10080}}}})"});
  const auto answer = readWith(home, 20);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok()) << answer->error().description();
  EXPECT_EQ(answer->value().secondaryRemainingPercent, 60);
  EXPECT_EQ(answer->value().secondaryWindowDurationMinutes, 10080);
}

TEST_F(BackgroundCodexQuotaReaderTest, TheGivenTimeLimitApplies) {
  FakeCodexHome home;
  home.script({"ignore-term", "hang"});
  const auto answer = readWith(home, 0.3);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().code, CodexUsageReaderError::Code::ServerUnavailable);
}

}  // namespace
}  // namespace velmoran::catalogs
