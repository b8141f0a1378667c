/*
 * Runs BackgroundCodexQuotaReader against a fake Codex home whose child process follows a script.
 * Reads go to a worker pool, and their answers wait in a manual main loop until the test calls
 * runPending(), which shows which side delivers them. The tests cover a good snapshot, the
 * caller's time limit, and stop() with one read in flight and another requested afterwards.
 */
#include "catalogs/background_codex_quota_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "catalogs/codex_peer_fixture.h"
#include "platform/worker_pool.h"
#include "support/manual_scheduler.h"

namespace velmoran::catalogs {
namespace {

using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::kInitializeResponse;

class BackgroundCodexQuotaReaderTest : public ::testing::Test {
 protected:
  // A single worker takes tasks in turn, so the empty task that readWith() submits can finish only
  // after the read queued before it.
  WorkerPool pool{"quota-test", 1};
  testing::ManualScheduler main;

  using Answer = std::optional<Result<CodexQuotaSnapshot, CodexUsageReaderError>>;

  // Reads through the pool and runs the main loop until the answer arrives.
  Answer readWith(const FakeCodexHome& home, double timeoutSeconds) {
    BackgroundCodexQuotaReader reader{pool, main, home.options()};
    Answer answer;
    reader.read(timeoutSeconds, [&answer](auto result) { answer.emplace(std::move(result)); });
    EXPECT_EQ(main.runPending(), 0u);  // never answered from inside read()
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answer && std::chrono::steady_clock::now() < giveUp) {
      pool.submit([] {}).wait();  // the read has finished once the pool is idle
      main.runPending();
    }
    // Still empty if nothing arrived in time, so callers check it before looking inside.
    return answer;
  }
};

TEST_F(BackgroundCodexQuotaReaderTest, AnswersOnTheMainThreadWithTheSnapshot) {
  FakeCodexHome home;
  // Each "expect" takes one message from the reader and "send" replies. The reply reports 40
  // percent used, which the snapshot turns into 100 - 40 = 60 remaining.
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
  // This child never replies and ignores SIGTERM, so the read can end only through the 0.3 seconds
  // passed in.
  home.script({"ignore-term", "hang"});
  const auto answer = readWith(home, 0.3);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().code, CodexUsageReaderError::Code::ServerUnavailable);
}

TEST_F(BackgroundCodexQuotaReaderTest, StopEndsTheReadInFlightAndEveryLaterOne) {
  // The child ignores SIGTERM and would hold each read for its whole minute.
  FakeCodexHome home;
  home.script({"ignore-term", "hang"});
  BackgroundCodexQuotaReader reader{pool, main, home.options()};
  Answer first;
  reader.read(60, [&first](auto result) { first.emplace(std::move(result)); });
  // Waits for the child's pid to be logged, so that stop() meets a read already under way.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (home.logged("pid").empty() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  ASSERT_EQ(home.logged("pid").size(), 1u);

  reader.stop();
  Answer later;
  reader.read(60, [&later](auto result) { later.emplace(std::move(result)); });
  // Both answer long before their time limit, as failures, and leave no child.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The 30 seconds here are half of each read's own 60, so an answer inside this loop can't come
  // from a timeout.
  while ((!first || !later) && std::chrono::steady_clock::now() < limit) {
    if (main.runPending() == 0) std::this_thread::yield();
  }
  ASSERT_TRUE(first && later);
  EXPECT_FALSE(first->ok());
  EXPECT_FALSE(later->ok());
  for (const std::string& pid : home.logged("pid")) EXPECT_TRUE(codex_peer_fixture::processEnds(std::stoi(pid), 0));
}

}  // namespace
}  // namespace velmoran::catalogs
